#include "halvo.h"

#include <fcntl.h>

#include <algorithm>
#include <iostream>

#include <vmime/vmime.hpp>

#include "address_lists.h"
#include "ascii_case.h"
#include "file_util.h"
#include "first_mailbox.h"
#include "quote.h"

namespace {

const std::string NoFromNote = "Invalid message: No FROM field.";

// A value for one line of the incoming log. Folds are undone (the line break
// before a blank goes) and any other line break becomes a blank: a value
// holding one would end its line early and let a sender write lines, even
// whole records, of its own. Other control bytes become "?", so that a decoded
// header cannot carry terminal escapes to whoever reads the log.
std::string OneLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] == '\r' || text[next] == '\n'))
                ++next;
            if (next == text.size() || (text[next] != ' ' && text[next] != '\t'))
                line += ' ';
            i = next - 1;
        } else {
            line += PrintableByte(text[i]);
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

// The Date value; empty when the library cannot write the field again.
std::string DateValue(vmime::header& header)
{
    if (!header.hasField(vmime::fields::DATE))
        return std::string();
    try {
        return FieldValue(*header.Date());
    } catch (const std::exception&) {
        return std::string();
    }
}

// The From value; when the library cannot write the mailbox again (a display
// name in a charset its converter rejects), the address alone, which is all
// that judging the sender needs.
std::string FromValue(vmime::header& header)
{
    if (!header.hasField(vmime::fields::FROM))
        return std::string();
    try {
        return FieldValue(*header.From());
    } catch (const std::exception&) {
    }
    try {
        if (const auto mailbox = header.From()->getValue<vmime::mailbox>())
            return OneLine(mailbox->getEmail().generate());
    } catch (const std::exception&) {
    }
    return std::string();
}

std::string SubjectValue(vmime::header& header)
{
    if (!header.hasField(vmime::fields::SUBJECT))
        return std::string();
    try {
        if (const auto text = header.Subject()->getValue<vmime::text>())
            return OneLine(text->getConvertedText(vmime::charset(vmime::charsets::UTF_8)));
    } catch (const std::exception&) {
    }
    return std::string();
}

// The first field called `name` (letter case ignored) in a header section:
// its raw lines, continuation lines included; empty when there is none.
std::string RawField(const std::string& header, const std::string& name)
{
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        while (end != std::string::npos && end + 1 < header.size() &&
               (header[end + 1] == ' ' || header[end + 1] == '\t'))
            end = header.find('\n', end + 1);
        const std::size_t next = end == std::string::npos ? header.size() : end + 1;
        // The colon is looked for in this field only: a search running on
        // through many lines without one would make the walk quadratic.
        const auto colon = std::find(header.begin() + at, header.begin() + next, ':');
        if (colon != header.begin() + next) {
            std::string fieldName(header.begin() + at, colon);
            fieldName.erase(fieldName.find_last_not_of(" \t") + 1);
            if (SameIgnoringAsciiCase(fieldName, name))
                return header.substr(at, next - at);
        }
        at = next;
    }
    return std::string();
}

std::string Trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A raw field's value as one line of the incoming log.
std::string RawFieldValue(const std::string& field)
{
    const std::size_t colon = field.find(':');
    return colon == std::string::npos ? std::string() : Trimmed(OneLine(field.substr(colon + 1)));
}

// Whether the library's From mailbox holds `address`. Letter case is ignored
// as the lists ignore it: a mailbox that differs only there is judged alike
// and keeps the record the library writes.
bool MailboxHolds(vmime::header& header, const std::string& address)
{
    if (!header.hasField(vmime::fields::FROM))
        return false;
    try {
        const auto mailbox = header.From()->getValue<vmime::mailbox>();
        return mailbox && SameIgnoringAsciiCase(mailbox->getEmail().generate(), address);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int Halvo::ProcessMail(std::istream& input, bool noDelivery, bool logToDisplay)
{
    return ExitStatus(JudgeMail(input, noDelivery, logToDisplay));
}

MailOutcome Halvo::JudgeMail(std::istream& input, bool noDelivery, bool logToDisplay)
{
    const std::shared_ptr<vmime::header> header = Parse(input)->getHeader();

    const std::string date = DateValue(*header);
    const std::string subject = SubjectValue(*header);
    std::string from = FromValue(*header);
    // The lists judge the first mailbox's addr-spec read from the field as
    // written: the library reads some mailboxes otherwise (it takes an
    // unquoted display name holding "@" for the address, puts the host's
    // own name for a domain behind a blank, keeps the comma of a second
    // mailbox, makes an address of a group's name). Where its mailbox does
    // not hold the address judged, the record shows the field as written, so
    // that it never hides what was judged.
    std::string sender = Halvo::CanonicalizeEmailAddress(from);
    if (!rawFrom.empty()) {
        const FirstMailbox first = ReadFirstMailbox(rawFrom);
        sender = first.address;
        if (first.emptyBrackets || (!sender.empty() && (fromUnparsed || !MailboxHolds(*header, sender)))) {
            from = RawFieldValue(rawFrom);
        } else if (sender.empty()) {
            // A field without any address (an empty group) records none, as
            // a missing one does: the note says so.
            from.clear();
        }
    }

    Action verdict = Action::Defer;
    std::string note;
    if (sender.empty()) {
        note = NoFromNote;
    } else {
        for (const AddressList& list : AddressLists) {
            const bool hit = MatchAddress(list.list, sender);
            const std::string failure = error();
            if (!failure.empty()) {
                // A list that fails for a passing reason decides nothing:
                // the delivery chain is to try the mail again later.
                if (listFailure == ListFailure::Passing) {
                    std::cerr << "Halvo error: " << failure << std::endl;
                    return MailOutcome::ListFailure;
                }
                std::cerr << "Halvo Match error: " << failure << std::endl;
                return MailOutcome::ListError;
            }
            if (hit) {
                verdict = list.onHit;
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

    if (noDelivery)
        return verdict == Action::Bounce ? MailOutcome::Bounced : MailOutcome::Judged;
    return CarryOut(verdict, logToDisplay);
}

std::shared_ptr<vmime::message> Halvo::Parse(std::istream& input)
{
    mailText.Read(input);
    // The body never reaches the library: no structure in it can make the
    // parse crash or crawl, and only the header decides.
    const std::string headerSection = mailText.HeaderSection();
    rawFrom = RawField(headerSection, vmime::fields::FROM);
    fromUnparsed = false;
    message = vmime::make_shared<vmime::message>();
    try {
        message->getHeader()->parse(headerSection);
    } catch (const std::exception&) {
        // One malformed field makes the library give up on the whole header
        // (std::length_error among others); the mail is still judged by the
        // fields that judging needs, each parsed on its own.
        message = vmime::make_shared<vmime::message>();
        for (const char* name : {vmime::fields::FROM, vmime::fields::DATE, vmime::fields::SUBJECT}) {
            const std::string raw = RawField(headerSection, name);
            if (raw.empty())
                continue;
            try {
                vmime::header alone;
                alone.parse(raw);
                if (alone.hasField(name))
                    message->getHeader()->appendField(alone.findField(name));
            } catch (const std::exception&) {
                if (SameIgnoringAsciiCase(name, vmime::fields::FROM))
                    fromUnparsed = true;
            }
        }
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
