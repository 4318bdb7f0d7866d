/*
 * Carries one delivery's outcome and is built only through Success or Failure, since the default
 * constructor is private; HasValue tells whether the path or the message was set, and the other
 * stays empty.
 */
#pragma once

#include <filesystem>
#include <string>
#include <utility>

// Outcome of storing one mail: the stored file's path, or the failure message.
class DeliveryResult {
public:
    static DeliveryResult Success(std::filesystem::path path)
    {
        DeliveryResult r;
        r.ok = true;
        r.path = std::move(path);
        return r;
    }
    static DeliveryResult Failure(std::string message)
    {
        DeliveryResult r;
        r.ok = false;
        r.message = std::move(message);
        return r;
    }

    bool HasValue() const { return ok; }
    // On a failure this returns an empty path, so check HasValue first.
    const std::filesystem::path& Value() const { return path; }
    const std::string& Error() const { return message; }

private:
    DeliveryResult() = default;
    bool ok = false;
    std::filesystem::path path;
    std::string message;
};
