#pragma once

#include <sys/types.h>

#include <string>

// An account as the password database gives it, copied out of the database's
// static buffer, which later look-ups (the group calls among them) overwrite.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The account of that login; false when the database has no such entry.
bool LookUpAccount(const std::string& name, Account& account);

// Run with root rights: takes on the account for good (its groups, group and
// user id, real, effective and saved alike) and checks that root cannot be
// regained. The empty text, or a message (without line end) for the caller
// to print.
std::string TakeOnAccount(const Account& account);

// Whatever file-creation mask the program was started with, what it creates
// for an account is closed to group and others: a web server's 022 would
// otherwise leave the lists, the trace log and the Maildir readable by every
// local account.
void KeepCreatedFilesPrivate();
