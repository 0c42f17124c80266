// libFuzzer target for what ProSim sends: the item-port byte stream (split
// into lines, each handled) and the web page (decoded, parsed, scanned).
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <cstring>

using namespace cirrolux;
using namespace cirrolux::sim_connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static auto sd = sim_data::SimData::create();
  static CancellationToken token;
  static log::Logger log(sim_connector::kProsimTarget);
  static ProsimLogLimits limits;

  if (data[0] & 1) {
    auto text = decode_body(in, (data[0] & 2) ? "text/html; charset=windows-1252" : "text/html");
    (void)scan_prosim_page(text);
    // A tight bound on tag names, so that a page is often given up in the
    // middle of the parse.
    (void)scan_prosim_page(text, 2);
    return 0;
  }
  // Chunk sizes from the first byte, so splits land everywhere.
  std::size_t chunk = 1 + (data[0] >> 1);
  ProsimLineBuffer lines(256);
  std::string_view line;
  std::size_t at = 0;
  for (;;) {
    auto k = lines.next(line);
    if (k == ProsimLineBuffer::Next::Line) {
      handle_prosim_line(line, *sd, token, log, limits);
      continue;
    }
    if (k != ProsimLineBuffer::Next::NeedMore) return 0;
    if (at == in.size()) {
      if (lines.finish(line) == ProsimLineBuffer::Next::Line) handle_prosim_line(line, *sd, token, log, limits);
      return 0;
    }
    std::size_t n = std::min(chunk, in.size() - at);
    auto room = lines.prepare(n);
    std::memcpy(room.data(), in.data() + at, n);
    lines.commit(n);
    at += n;
  }
}
