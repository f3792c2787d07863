/*
 * Covers the path from the core's raw output to a failure class: one test cuts written bytes into
 * lines with LineWriter, the other gives single lines to classifyCoreLine. The sample lines pin
 * both which wording counts as a failure and which class wins when several could fit. The two
 * parts are tested apart, so neither test shows how the engine joins them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core_lines.h"

namespace vesk::engine {
namespace {

TEST(ClassifyCoreLine, FirstMatchingRowWinsAndTriggerWordsGateEverything) {
  struct Case {
    std::string line;
    std::string cls;
  };
  const Case cases[] = {
      {"Failed to set interface eth0", "core_outbound"},
      {"FAILED TO SET INTERFACE", "core_outbound"},
      // The misspelling is its own trigger word.
      {"falied to set interface wlan0", "core_outbound"},
      {"failed to start: resolvectl not found", "core_dns"},
      {"error: systemd-resolved is down", "core_dns"},
      {"failed: system DNS unreachable", "core_dns"},
      {"failed to set interface address 10.67.0.1", "core_address"},
      {"error: netlink busy", "core_route"},
      {"netlink busy", ""},
      {"failed to add system route 0.0.0.0/1", "core_route"},
      {"error: default route not found", "core_outbound"},
      {"Failed to start: app/tun: failed to create tun device vesksarn0", "core_tun"},
      {"error opening /dev/net/tun", "core_tun"},
      {"failed: address already in use", "core_port"},
      {"error: open geoip.dat", "core_geodata"},
      {"failed: Permission denied", "core_denied"},
      {"Failed to start: main: failed to load config", "core_config"},
      {"error in infra/conf", "core_config"},
      {"panic: runtime error", "core_exit"},
      {"Failed to start: something else", "core_exit"},
      {"failed to connect upstream", ""},
      {"all good", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCoreLine(c.line), c.cls) << c.line;
}

TEST(LineWriter, SplitsLinesAcrossWritesAndHandsOverLongPieces) {
  std::vector<std::string> seen;
  LineWriter writer([&seen](std::string_view line) { seen.emplace_back(line); });
  EXPECT_EQ(writer.write("first par"), 9u);
  // The count covers every byte taken in, newlines and the unfinished "thi" included: 1 + 1 + 6 +
  // 1 + 3 = 12.
  EXPECT_EQ(writer.write("t\nsecond\nthi"), 12u);
  EXPECT_EQ(seen, (std::vector<std::string>{"first part", "second"}));

  seen.clear();
  writer.write("rd\n");
  // 5000 bytes exceed what may wait for a newline, so the piece arrives whole within the same
  // write.
  const std::string chunk(5000, 'x');
  EXPECT_EQ(writer.write(chunk), chunk.size());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "third");
  EXPECT_EQ(seen[1], chunk);

  // Exactly 4096 bytes stay buffered until the line ends.
  seen.clear();
  writer.write(std::string(4096, 'y'));
  EXPECT_TRUE(seen.empty());
  writer.write("\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 4096u);
}

}  // namespace
}  // namespace vesk::engine
