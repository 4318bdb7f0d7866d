#include "halvo.h"

#include <fstream>
#include <iostream>

#include <vmime/vmime.hpp>

namespace {

const std::string NoFromNote = "Invalid message: No FROM field.";

// The field as one unfolded header line, stripped of its name.
std::string FieldValue(const vmime::headerField& field)
{
    return Halvo::stripHeader(field.generate(vmime::lineLengthLimits::infinite, 0));
}

}  // namespace

int Halvo::ProcessMail(std::istream& input, bool noDelivery, bool logToDisplay)
{
    const std::shared_ptr<vmime::message> mail = Parse(input);
    const std::shared_ptr<vmime::header> header = mail->getHeader();

    const std::string date = header->hasField(vmime::fields::DATE) ? FieldValue(*header->Date()) : std::string();
    const std::string from = header->hasField(vmime::fields::FROM) ? FieldValue(*header->From()) : std::string();
    // Subject() adds an empty field when there is none; the delivered copy keeps it.
    std::string subject;
    if (const auto text = header->Subject()->getValue<vmime::text>())
        subject = text->getConvertedText(vmime::charset(vmime::charsets::UTF_8));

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

    message = vmime::make_shared<vmime::message>();
    message->parse(stream, length);
    return message;
}

void Halvo::Log(const std::string& text)
{
    std::ofstream log(logFilePath, std::ios::app | std::ios::binary);
    if (log.is_open())
        log << text;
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
