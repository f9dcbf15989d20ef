// libpcap through dlopen: see pcap_library.h.
#include "modules/security/pcap_library.h"

#include "modules/core/lazy_library.h"

namespace {

// Debian's name first, then what other systems call it.
const char* const kNames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so", nullptr};

// One table of function pointers for the process. pcap_library returns its address only after a
// load succeeds, so callers never see it unfilled.
PcapLibrary g_pcap;

// Each entry pairs a libpcap symbol name with the g_pcap field that receives its address.
const LazySymbol kSymbols[] = {
    {"pcap_open_live", reinterpret_cast<void**>(&g_pcap.open_live)},
    {"pcap_setnonblock", reinterpret_cast<void**>(&g_pcap.setnonblock)},
    {"pcap_close", reinterpret_cast<void**>(&g_pcap.close)},
    {"pcap_next_ex", reinterpret_cast<void**>(&g_pcap.next_ex)},
    {"pcap_get_selectable_fd", reinterpret_cast<void**>(&g_pcap.get_selectable_fd)},
    {"pcap_compile", reinterpret_cast<void**>(&g_pcap.compile)},
    {"pcap_setfilter", reinterpret_cast<void**>(&g_pcap.setfilter)},
    {"pcap_freecode", reinterpret_cast<void**>(&g_pcap.freecode)},
    {"pcap_geterr", reinterpret_cast<void**>(&g_pcap.geterr)},
};

// The count comes from the array's size, so a new symbol needs only a new kSymbols entry.
LazyLibrary g_library("libpcap", kNames, kSymbols, sizeof kSymbols / sizeof kSymbols[0]);

}  // namespace

const PcapLibrary* pcap_library(char* error) {
  // The buffer length passed is PCAP_ERRBUF_SIZE, the size the header requires of `error`.
  return g_library.load(error, PCAP_ERRBUF_SIZE) ? &g_pcap : nullptr;
}

void pcap_library_names_for_test(const char* const* names) { g_library.set_names_for_test(names); }
