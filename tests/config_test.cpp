// The per-user configuration file and its one flag.

#include <gtest/gtest.h>

#include <optional>

#include "halvo_config.h"
#include "temp_dir.h"

// Each case except "no file" writes its file, then reads it with a fresh config. ReadFile returns
// false only for the missing file. The flag turns on only for a line that is exactly
// debug-webserver=true, with no blank, case change, trailing text or carriage return, wherever
// that line stands among other lines.
TEST(HalvoConfig, ReadFileSetsTheFlagOnlyForTheExactEnablingLine)
{
    const struct {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        bool result;
        bool flag;
    } cases[] = {
        {"no file", std::nullopt, false, false},
        {"empty file", "", true, false},
        {"enabling line", "debug-webserver=true\n", true, true},
        {"enabling line without line feed", "debug-webserver=true", true, true},
        {"enabling line among others", "a=b\n\nnoequals\n=true\ndebug-webserver=true\nx=y", true, true},
        {"later other value does not clear", "debug-webserver=true\ndebug-webserver=false\n", true, true},
        {"blank before =", "debug-webserver =true\n", true, false},
        {"blank after =", "debug-webserver= true\n", true, false},
        {"blank at start", " debug-webserver=true\n", true, false},
        {"blank at end", "debug-webserver=true \n", true, false},
        {"key in other case", "Debug-Webserver=true\n", true, false},
        {"value in other case", "debug-webserver=True\n", true, false},
        {"text after true", "debug-webserver=true=1\n", true, false},
        {"carriage return", "debug-webserver=true\r\n", true, false},
        {"other value", "debug-webserver=false\n", true, false},
        {"key as a prefix", "debug-webserverx=true\n", true, false},
        {"empty key", "=true\n", true, false},
    };
    halvo_test::TempDir tmp;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The case name is also the file name, so each case gets its own file in one temporary
        // directory.
        const std::string file = (tmp.Path() / tc.name).string();
        if (tc.content)
            halvo_test::WriteFile(file, *tc.content);
        HalvoConfig config;
        // A fresh config starts with the flag off, so a true flag below can only come from this
        // case's file.
        EXPECT_FALSE(config.GetDebugWebServer());
        EXPECT_EQ(config.ReadFile(file), tc.result);
        EXPECT_EQ(config.GetDebugWebServer(), tc.flag);
    }
}

// The flag stays on across reads: a later file saying false, and even a failed read of a missing
// file, leave it set.
TEST(HalvoConfig, LaterReadsNeverClearTheFlag)
{
    halvo_test::TempDir tmp;
    halvo_test::WriteFile(tmp.Path() / "on", "debug-webserver=true\n");
    halvo_test::WriteFile(tmp.Path() / "off", "debug-webserver=false\n");
    HalvoConfig config;
    ASSERT_TRUE(config.ReadFile((tmp.Path() / "on").string()));
    EXPECT_TRUE(config.ReadFile((tmp.Path() / "off").string()));
    EXPECT_FALSE(config.ReadFile((tmp.Path() / "missing").string()));
    EXPECT_TRUE(config.GetDebugWebServer());
}
