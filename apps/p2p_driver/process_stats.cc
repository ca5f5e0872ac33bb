/*
 * Reads the cost counters from the kernel: the datagram count by matching a field name to its
 * column in /proc, the CPU time from getrusage. Either may fail alone, which leaves that field at
 * its default.
 */
#include "apps/p2p_driver/process_stats.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veq::driver {

namespace {

// /proc/self/net/snmp holds two "Udp:" lines: the field names, then the values.
int64_t UdpOutDatagrams() {
  std::ifstream snmp("/proc/self/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(snmp, line)) {
    if (line.compare(0, 4, "Udp:") != 0) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // The first "Udp:" line fills `names`; the second is then matched to it by position, so if
    // "OutDatagrams" is the fourth name, the fourth value is returned.
    if (names.empty()) {
      names = words;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < words.size(); ++i) {
      if (names[i] == "OutDatagrams") return std::strtoll(words[i].c_str(), nullptr, 10);
    }
    return -1;
  }
  return -1;
}

double Ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  stats.datagramsSent = UdpOutDatagrams();
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) stats.cpuMs = Ms(usage.ru_utime) + Ms(usage.ru_stime);
  return stats;
}

}  // namespace veq::driver
