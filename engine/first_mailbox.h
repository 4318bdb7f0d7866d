#pragma once

#include <string>

// The address of the first mailbox of a From field, read from the field as
// its sender wrote it, in the one form that the lists judge.
struct FirstMailbox {
    // The addr-spec without comments and folding blanks: a local part that
    // is a dot-atom once its quotes are undone is written without them, any
    // other in one quoted string; the domain as written, blanks removed.
    // Empty when the mailbox holds no address.
    std::string address;
    // The mailbox has angle brackets, and they hold nothing.
    bool emptyBrackets = false;
};

// `field` is the whole raw field, name, colon and folds included. The
// mailbox is the first one of the field, in a group its first member.
// Angle brackets win, also when never closed; without them the address is
// the one around the first "@", or without any "@" the last word run.
FirstMailbox ReadFirstMailbox(const std::string& field);
