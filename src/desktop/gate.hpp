#pragma once
// The viewer page's door on the host: 127.0.0.1:<viewer port> (16080 unless another program on
// this machine holds it), nowhere else. Each connection must show the viewer token (in the
// address, "token=<t>", "<t>a" or "<t>v", or in the cookie the first answer sets) before a byte
// reaches the sandbox's websocket bridge; everything else gets 403. Behind the door, each
// connection is relayed into the sandbox's own network (the sandbox's loopback is not the host's).
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/state.hpp"

namespace velk::desktop {

// Starts the door once per process (later calls do nothing), on the listener reserve_viewer_port
// bound when it holds the desktop's viewer port. Errors: the bind failure.
std::expected<void, std::string> start_gate(const DesktopState& desktop);

// Binds the door's listener for the program at its start: the viewer port of `desktop` when it is
// free, else one the system chooses, so two programs on one machine never share a door. Sets the
// desktop's viewer port and address to it and answers it. Connections wait until the desktop
// starts. A port a test names (VELK_DESKTOP_PORT) is taken as it is, without a listener.
int reserve_viewer_port(const DesktopState& desktop);

// The gate's accept step. `accept` takes one connection off the listener (::accept4 in the
// program); on a failure that only lasts while the process is out of file handles or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) the connection stays queued, and `wait_for_handle` blocks until
// one may be free again instead of trying at once, which would spin. Interruptions retry at once.
// Answers the connection, or -1 when the listener failed for good.
struct AcceptSteps {
  std::function<int()> accept;
  std::function<void()> wait_for_handle;
};
int next_connection(const AcceptSteps& steps);

// Whether a request head shows the token: its target's "token" value is the token or the token
// plus "a" or "v", or its Cookie header holds "velk_viewer=<token>". Exposed for tests.
bool head_has_token(std::string_view head, std::string_view token);

}  // namespace velk::desktop
