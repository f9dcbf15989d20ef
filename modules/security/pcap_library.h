// libpcap, opened on first use: an application that never captures never
// maps it (nor, on a desktop system, its D-Bus and systemd chain), and a
// device without libpcap still runs everything else. Lua-free.
#pragma once

#include <pcap/pcap.h>

// The library's functions, filled in by pcap_library(). Declared from
// libpcap's own header so that the types cannot drift.
struct PcapLibrary {
  decltype(&pcap_open_live) open_live;
  decltype(&pcap_setnonblock) setnonblock;
  decltype(&pcap_close) close;
  decltype(&pcap_next_ex) next_ex;
  decltype(&pcap_get_selectable_fd) get_selectable_fd;
  decltype(&pcap_compile) compile;
  decltype(&pcap_setfilter) setfilter;
  decltype(&pcap_freecode) freecode;
  decltype(&pcap_geterr) geterr;
};

// The loaded library, or null with the reason (in words, naming the files
// tried) in `error`, a buffer of PCAP_ERRBUF_SIZE bytes. Loaded once for the
// process; a failure is tried again at the next call. Any thread.
const PcapLibrary* pcap_library(char* error);

// Tests point the library at file names that do not exist (a device
// without libpcap), or back at the real ones.
void pcap_library_names_for_test(const char* const* names);
