#include "common/start_up.h"

#ifdef SUITE_SANITIZER_READS
#include <sanitizer/common_interface_defs.h>
#endif

// The sanitizer build's symbolizer reads the program's file, and those of
// its libraries, at the first report it writes; inside the sandbox it may
// open none of them, and a fault found while serving would be reported
// without a name. One lookup now reads them all while it still may.
static void PrimeSymbolizer() {
#ifdef SUITE_SANITIZER_READS
  char name[64];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&PrimeSymbolizer), "%f",
                           name, sizeof name);
#endif
}

void EnterSandboxes(UdpUse udp, uint16_t server_port,
                    std::span<const AllowedCall> allowed) {
  PrimeSymbolizer();
  EnterSandbox(udp, server_port);
  EnterSystemCallFilter(allowed);
}
