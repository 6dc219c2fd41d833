// CRC-16/XMODEM throughput: every framed block the procedure sends is checksummed.
#include <benchmark/benchmark.h>

#include <vector>

#include "uboot/crc16.hpp"

namespace {

void BM_Crc16(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131);
  // Consuming the result stops the compiler from dropping the checksum call.
  for (auto _ : state)
    benchmark::DoNotOptimize(veltra::crc16_xmodem(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Runs at 512 bytes, 4 KiB and 4 MiB.
BENCHMARK(BM_Crc16)->Arg(512)->Arg(4096)->Arg(4 << 20);

}  // namespace
