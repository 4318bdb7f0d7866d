#include "halvo.h"

#include <fcntl.h>

#include <iostream>

#include <vmime/vmime.hpp>

#include "file_util.h"

namespace {

const std::string NoFromNote = "Invalid message: No FROM field.";

// A value for one line of the incoming log. Folds are undone (the line break
// before a blank goes) and any other line break becomes a blank: a value
// holding one would end its line early and let a sender write lines, even
// whole records, of its own.
std::string OneLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] == '\r' || text[next] == '\n'))
                ++next;
            if (next == text.size() || (text[next] != ' ' && text[next] != '\t'))
                line += ' ';
            i = next - 1;
        } else {
            line += c;
        }
    }
    return line;
}

// The field as one unfolded header line, stripped of its name. The mail
// library folds some encoded words even when asked for one line.
std::string FieldValue(const vmime::headerField& field)
{
    return OneLine(Halvo::stripHeader(field.generate(vmime::lineLengthLimits::infinite, 0)));
}

// The From value; when the library cannot write the mailbox again (a display
// name in a charset its converter rejects), the address alone, which is all
// that judging the sender needs.
std::string FromValue(vmime::header& header)
{
    try {
        return FieldValue(*header.From());
    } catch (const vmime::exception&) {
    }
    try {
        if (const auto mailbox = header.From()->getValue<vmime::mailbox>())
            return OneLine(mailbox->getEmail().generate());
    } catch (const vmime::exception&) {
    }
    return std::string();
}

}  // namespace

int Halvo::ProcessMail(std::istream& input, bool noDelivery, bool logToDisplay)
{
    const std::shared_ptr<vmime::message> mail = Parse(input);
    const std::shared_ptr<vmime::header> header = mail->getHeader();

    const std::string date = header->hasField(vmime::fields::DATE) ? FieldValue(*header->Date()) : std::string();
    const std::string from = header->hasField(vmime::fields::FROM) ? FromValue(*header) : std::string();
    // Subject() adds an empty field when there is none; the delivered copy keeps it.
    std::string subject;
    if (const auto text = header->Subject()->getValue<vmime::text>())
        subject = OneLine(text->getConvertedText(vmime::charset(vmime::charsets::UTF_8)));

    Action verdict = Action::Defer;
    std::string note;
    if (from.empty()) {
        note = NoFromNote;
    } else {
        const std::pair<File, Action> order[] = {
            {File::BounceList, Action::Bounce},
            {File::BlackList, Action::Drop},
            {File::WhiteList, Action::Accept},
        };
        for (const auto& [list, onHit] : order) {
            const bool hit = Match(list, from);
            const std::string failure = error();
            if (!failure.empty()) {
                std::cerr << "Halvo Match error: " << failure << std::endl;
                return -1;
            }
            if (hit) {
                verdict = onHit;
                break;
            }
        }
    }

    std::string record = "Date: " + date + "\n" + "From: " + from + "\n" + "Subject: " + subject + "\n" +
                         "Status: " + StringAction(verdict);
    if (!note.empty())
        record += " (" + note + ")";
    record += "\n\n";

    Log(record);
    if (logToDisplay)
        std::cout << record << std::flush;

    if (!noDelivery) {
        switch (verdict) {
        case Action::Accept:
            DoAccept();
            break;
        case Action::Bounce:
            DoBounce(logToDisplay);
            break;
        case Action::Drop:
            DoDrop();
            break;
        case Action::Defer:
        default:
            DoDefer();
            break;
        }
    }
    return verdict == Action::Bounce ? -1 : 0;
}

std::shared_ptr<vmime::message> Halvo::Parse(std::istream& input)
{
    // The parsed message keeps the stream it was parsed from; handing the
    // library a stream of its own lets the read buffer go before the parse.
    std::shared_ptr<vmime::utility::inputStreamStringAdapter> stream;
    std::size_t length = 0;
    {
        vmime::string data;
        vmime::utility::inputStreamAdapter in(input);
        vmime::utility::outputStreamStringAdapter out(data);
        vmime::utility::bufferedStreamCopy(in, out);
        length = data.size();
        stream = vmime::make_shared<vmime::utility::inputStreamStringAdapter>(data);
    }
    rawMail = stream;
    unparsedMail = false;

    message = vmime::make_shared<vmime::message>();
    try {
        message->parse(stream, length);
    } catch (const std::exception&) {
        // Some malformed headers make the library give up (std::length_error
        // among others). Refusing the mail would have the delivery chain retry
        // it until it goes back to the sender; it is kept for the user instead.
        message = vmime::make_shared<vmime::message>();
        unparsedMail = true;
    }
    return message;
}

void Halvo::Log(const std::string& text)
{
    // A record cut short by a full disk or a file-size limit is taken off
    // again: readers take the log five lines at a time, and half a record
    // would shift every later one.
    UniqueFd fd(::open(logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.Get() >= 0)
        AppendWholeAndClose(fd, text);
}

std::string Halvo::stripHeader(const std::string& field)
{
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos)
        return field;
    // The colon is followed by the blank that the mail library writes.
    if (colon + 2 > field.size())
        return std::string();
    return field.substr(colon + 2);
}

std::string Halvo::StringAction(const Action& action)
{
    switch (action) {
    case Action::Accept:
        return "accept";
    case Action::Bounce:
        return "bounce";
    case Action::Drop:
        return "drop";
    case Action::Defer:
    default:
        return "defer";
    }
}
