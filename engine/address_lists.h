#pragma once

#include "action.h"
#include "halvo.h"

// One of the user's address lists: its file in ".halvo/lists", which is also
// the name the programs take, and the verdict on a sender it matches.
struct AddressList {
    Halvo::File list;
    const char* name;
    Action onHit;
};

// In the order a mail is judged by them: the first list that matches decides.
// The files are created in this order too.
inline constexpr AddressList AddressLists[] = {
    {Halvo::File::BounceList, "bouncelist", Action::Bounce},
    {Halvo::File::BlackList, "blacklist", Action::Drop},
    {Halvo::File::WhiteList, "whitelist", Action::Accept},
};

// The entry of `list`, or nullptr for a value that names no list.
inline const AddressList* FindAddressList(Halvo::File list)
{
    for (const AddressList& entry : AddressLists) {
        if (entry.list == list)
            return &entry;
    }
    return nullptr;
}
