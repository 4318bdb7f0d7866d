#pragma once

// What became of one run of the filter. The engine's step that judges a mail
// returns one of the first eight; the program adds its own. ExitStatus is the
// one place where an outcome becomes a status.
enum class MailOutcome {
    Delivered,        // stored in the Maildir, or stored and listed as pending
    Dropped,          // discarded, as the black list asks
    Bounced,          // refused, as the bounce list asks (also with -n)
    ListError,        // a list decides nothing for a lasting reason
    ListFailure,      // a list decides nothing for a passing reason
    NotStored,        // the verdict called for storing and the mail is not stored
    StoredNotListed,  // stored as pending but missing from the pending log
    Judged,           // judged and logged only (-n)
    VersionShown,
    UsageError,
    NoHome,
    NotStarted,  // no engine, or one that failed (descriptors, lock, directories, an exception)
};

// 0; -1, which a program's caller sees as 255 (the sender or the user's lists
// refuse the mail, or the command line is wrong); or EX_TEMPFAIL (75): the
// mail stays with the delivery chain, which tries it again. A mail that is
// stored but not listed ends with 0, since a second try would store it twice.
int ExitStatus(MailOutcome outcome);
