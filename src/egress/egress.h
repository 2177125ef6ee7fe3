// The Port Director: the outbound-URL policy every back-end request passes.
#pragma once

#include <array>
#include <cstdint>

namespace anvil::egress {

// Well-known service ports (remote shells, mail, remote desktop, chat relays).
inline constexpr std::array<uint16_t, 8> standard_blocked_ports{22, 23, 25, 465, 587, 3389, 6667, 6697};
inline constexpr std::array<uint16_t, 6> high_risk_ports{4444, 5555, 6666, 7777, 8888, 9999};

} // namespace anvil::egress
