// Turns a port text into the address a listener binds.
//
// Accepted forms, each optionally after "tcp://": a bare decimal port, ":"
// and a port, a dotted IPv4 address or a host name followed by ":" and a
// port. A port of 65535 or more, an empty text or trailing characters are
// refused. A bare port and ":port" listen on the loopback address only; an
// explicit address is honoured as given.
#pragma once

#include <string>

namespace r5::plugin {

struct listen_address {
    std::string host;
    int port = 0;
};

// True and the address when the text has one of the accepted forms.
bool parse_listen_address(const std::string &text, listen_address &out);

}  // namespace r5::plugin
