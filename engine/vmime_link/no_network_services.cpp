// Linked with vmime's static archive only, together with
// -Wl,--wrap=vmime::net::serviceFactory::getInstance (mangled). vmime's own
// start-up code asks for the factory of its network services and drops the
// answer; the factory registers every mail protocol, and with them TLS and
// SASL, which would pull gnutls, gsasl and a dozen more libraries into every
// program, each loaded and relocated on every start. halvo never talks to a
// mail server, so the factory is never made.

#include <memory>

namespace vmime {
namespace net {
class serviceFactory;
}
}

extern "C" std::shared_ptr<vmime::net::serviceFactory> __wrap__ZN5vmime3net14serviceFactory11getInstanceEv()
{
    return nullptr;
}
