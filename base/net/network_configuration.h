// One way to the network: direct, through a named proxy, or through a proxy
// found automatically. Proxy detection collects them; the request layer tries
// them in turn.
#ifndef BASE_NET_NETWORK_CONFIGURATION_H_
#define BASE_NET_NETWORK_CONFIGURATION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tobric {

// A value type, copied freely; no locks.
struct NetworkConfiguration {
  enum Kind { kDirect, kNamed, kAutomatic };

  // The detector's name ("env", "system", "Firefox") or "auto" or "direct".
  std::string source;
  // Discover the proxy automatically (WPAD).
  bool wpad = false;
  // Proxy auto-configuration script.
  std::string script_url;
  // Named proxies: "host:port" for every scheme, or per-scheme entries
  // "http=host:port;https=host:port".
  std::string proxy;
  // Hosts reached without the proxy, separated by ";" (or ",", or white space).
  std::string bypass;
  // Larger is tried earlier.
  uint32_t priority = 0;

  // Automatic when wpad is set or the script URL is not empty; named when the
  // proxy is not empty; else direct.
  [[nodiscard]] Kind kind() const;
  // For logs: "priority=%u, source=%s, " followed by "direct connection",
  // "wpad=%d, script=%s" or "named proxy=%s, bypass=%s", with the passwords
  // of the script URL and of the proxies hidden (HidePasswords).
  [[nodiscard]] std::string Description() const;
  // Configurations with equal keys reach the network the same way. The XOR of
  // the 32-bit FNV-1 hashes of the script URL, the proxy and the bypass list
  // (each over its UTF-16 code units), the wpad byte and 0xDEADBEEF.
  [[nodiscard]] uint32_t Key() const;
};

// A proxy list or a URL as it may be logged: the password of every user part
// ("http://user:secret@proxy:3128", "http=user:secret@proxy") replaced by
// "***". Proxy settings taken from the environment or a browser carry the
// user's password this way, and log files travel further than the settings.
[[nodiscard]] std::string HidePasswords(std::string_view text);

// The direct configuration {source "direct"}.
[[nodiscard]] NetworkConfiguration DirectConfiguration();

}  // namespace tobric

#endif  // BASE_NET_NETWORK_CONFIGURATION_H_
