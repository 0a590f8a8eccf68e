#pragma once
// The ordinary WireGuard ingress wg0 on the entry server, beside awg0 (which it never changes),
// behind the same forwarding guard and split routing. It is made once, without peers; its key,
// network and port then stay as they are, because clients already hold them.
#include <optional>
#include <string>
#include <string_view>

#include "quolt/setup/context.hpp"
#include "quolt/setup/server.hpp"

namespace quolt::setup {

// `subnet`: IPv4 network text, host bits zero; `port`: a UDP port in 1..65535 that the caller has
// checked.
void configure_wireguard(Context& context, Server& entry, std::string_view subnet, int port);

// The pieces that configure_wireguard writes and reads, each testable by itself.
namespace wg_ingress {

// Our mark on wg0: a non-empty record means that the interface is ours.
inline constexpr std::string_view kRecordPath = "/etc/rer-azezodo/wg-ingress.json";
inline constexpr std::string_view kInterfacePath = "/etc/wireguard/wg0.conf";

// The canonical text of `subnet` when it is a private IPv4 /24. Text that is no network in strict
// form is a ValidationError with the parser's message; any other network is refused.
std::string ingress_network(std::string_view subnet);

// {"subnet": ..., "port": ...} on one line, no final LF.
std::string record(std::string_view network, int port);
// Whether a record holds exactly the members `subnet` = `network` and `port` = `port`; a record
// that is no JSON is a ValidationError with the parser's message.
bool record_holds(std::string_view record, std::string_view network, int port);

// wg0.conf: the key, the network's first host as address, the port and the MTU.
std::string interface_file(std::string_view private_key, std::string_view network, int port);

// The private key in what `wg genkey` printed: the output without the white space around it, when
// that is the standard Base64 of 32 bytes as wg writes it; nothing otherwise.
std::optional<std::string> generated_key(std::string_view output);

// Whether a ListenPort line of awg0.conf gives `port`, as a decimal number.
bool awg_listens_on(std::string_view awg_conf, int port);

}  // namespace wg_ingress
}  // namespace quolt::setup
