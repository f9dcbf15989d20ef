// Names of the metatables that the security and packet modules give their
// objects (the names the application sees in error messages and __name).
#pragma once

// Capture handles of "pcap".
constexpr const char kPcapMetatable[] = "wt.pcap";
// Registered by "pcap" for the application; no native function makes these.
constexpr const char kPcapDumperMetatable[] = "wt.pcap_dumper";
// TLS client connections of "c.ssl".
constexpr const char kSslConnectionMetatable[] = "Lssl:Connection";
