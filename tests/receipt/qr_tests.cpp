// What a QR code holds, against the published maxima and against an
// encoder that builds the symbols.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <string>

#include "receipt/qr.h"

namespace orvan::receipt {
namespace {

// The length goes along with the pointer, so an empty string and a string with a NUL inside reach
// DensestMode whole.
QrMode Densest(const std::string& s) { return DensestMode(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

TEST(DensestMode, TheModeThatHoldsEveryCharacter) {
  // Each row sits on an edge of a mode. A space keeps "12 34" out of Numeric but still inside
  // Alphanumeric, while one lowercase letter, comma, '#' or newline pushes the whole string to
  // Byte. The NUL row is split into two literals because "\03" would be read as one octal escape,
  // and it carries its length, 4, since a plain literal would end at the NUL.
  struct {
    std::string data;
    QrMode mode;
  } const cases[] = {
      {"0123456789", QrMode::Numeric},
      {"", QrMode::Numeric},
      {"HTTP://EXAMPLE.COM/A-1", QrMode::Alphanumeric},
      {"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:", QrMode::Alphanumeric},
      {"12 34", QrMode::Alphanumeric},
      {"A", QrMode::Alphanumeric},
      {"http://example.com", QrMode::Byte},
      {"ABC,DEF", QrMode::Byte},
      {"ABC#", QrMode::Byte},
      {"123\n", QrMode::Byte},
      {std::string("12\0"
                   "3",
                   4),
       QrMode::Byte},
      {"caf\xC3\xA9", QrMode::Byte},
      {"\xFF", QrMode::Byte},
  };
  for (const auto& c : cases) EXPECT_EQ(Densest(c.data), c.mode) << c.data;
}

// The capacities that the standard's table prints.
TEST(QrCapacity, PublishedMaxima) {
  // Each row holds one version and level with its limits in all three modes, so a mix-up between
  // modes shows as a wrong column.
  struct {
    int version;
    QrLevel level;
    std::size_t digits, alphanumeric, bytes;
  } const cases[] = {
      {1, QrLevel::L, 41, 25, 17},        {1, QrLevel::M, 34, 20, 14},        {1, QrLevel::Q, 27, 16, 11},
      {1, QrLevel::H, 17, 10, 7},         {10, QrLevel::M, 513, 311, 213},    {40, QrLevel::L, 7089, 4296, 2953},
      {40, QrLevel::M, 5596, 3391, 2331}, {40, QrLevel::Q, 3993, 2420, 1663}, {40, QrLevel::H, 3057, 1852, 1273},
  };
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.version) + "-" + QrLevelName(c.level);
    EXPECT_EQ(QrCapacity(c.version, c.level, QrMode::Numeric), c.digits) << where;
    EXPECT_EQ(QrCapacity(c.version, c.level, QrMode::Alphanumeric), c.alphanumeric) << where;
    EXPECT_EQ(QrCapacity(c.version, c.level, QrMode::Byte), c.bytes) << where;
  }
  // Versions run from 1 to 40. One step outside either end gives a capacity of 0, not the capacity
  // of the nearest version.
  EXPECT_EQ(QrCapacity(0, QrLevel::L, QrMode::Byte), 0u);
  EXPECT_EQ(QrCapacity(41, QrLevel::L, QrMode::Byte), 0u);
}

// The levels are matched by name, so the test does not depend on the two enums having the same
// numeric values. The return after the switch is reached only by a value that is none of the four
// levels.
QRecLevel ToEncoder(QrLevel level) {
  switch (level) {
    case QrLevel::L:
      return QR_ECLEVEL_L;
    case QrLevel::M:
      return QR_ECLEVEL_M;
    case QrLevel::Q:
      return QR_ECLEVEL_Q;
    case QrLevel::H:
      return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_H;
}

// The version the encoder gives SIZE characters of MODE in one segment when
// asked for VERSION: that version where they fit, a larger one where they
// do not, 0 when no version holds them.
int EncodedVersion(int version, QrLevel level, QrMode mode, std::size_t size) {
  // The fill character has to be legal in the mode, or the encoder refuses the data for its
  // content instead of its length. Byte is the starting choice, and the comma operator puts both
  // assignments under each if.
  QRencodeMode encoder_mode = QR_MODE_8;
  char fill = 'a';
  if (mode == QrMode::Numeric) encoder_mode = QR_MODE_NUM, fill = '7';
  if (mode == QrMode::Alphanumeric) encoder_mode = QR_MODE_AN, fill = 'Z';
  const std::string data(size, fill);
  QRinput* input = QRinput_new2(version, ToEncoder(level));
  // -1 means the input could not be created at all. It stays apart from 0, so a failed setup is
  // not taken for data that is too long.
  if (input == nullptr) return -1;
  int got = 0;
  // QRinput_append returns 0 on success. If it refuses the data, encoding is skipped and the
  // answer stays 0.
  if (QRinput_append(input, encoder_mode, static_cast<int>(size),
                     reinterpret_cast<const unsigned char*>(data.data())) == 0) {
    // The code is a separate allocation from the input, so each has its own free. A null code
    // leaves the result at 0.
    QRcode* code = QRcode_encodeInput(input);
    if (code != nullptr) {
      got = code->version;
      QRcode_free(code);
    }
  }
  QRinput_free(input);
  return got;
}

// Each capacity is pinned from both sides: n characters must stay in the version asked for, and n
// + 1 must not. A table entry that is one too small fails the second check, and one that is too
// large fails the first.
TEST(QrCapacity, EveryVersionLevelAndModeAgainstTheEncoder) {
  for (const QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
    for (const QrMode mode : {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte}) {
      for (int version = 1; version <= 40; ++version) {
        const std::size_t n = QrCapacity(version, level, mode);
        const std::string where = std::to_string(version) + "-" + QrLevelName(level) + " mode " +
                                  std::to_string(static_cast<int>(mode)) + ", " + std::to_string(n);
        ASSERT_GT(n, 0u) << where;
        EXPECT_EQ(EncodedVersion(version, level, mode, n), version) << where;
        const int over = EncodedVersion(version, level, mode, n + 1);
        // Below version 40 the encoder can move up, so the extra character must give a larger
        // version; 0 and -1 fail here too. At 40 there is nothing larger, and the answer must be
        // 0.
        if (version < 40) {
          EXPECT_GT(over, version) << where << " + 1";
        } else {
          EXPECT_EQ(over, 0) << where << " + 1";
        }
      }
    }
  }
}

TEST(QrVersionFor, SmallestThatHolds) {
  // The rows come in pairs around a limit: 14 bytes at level M stay in version 1 and 15 need
  // version 2. Size 0 still gets version 1, and a version of 0 means that no symbol holds the
  // data.
  struct {
    QrLevel level;
    QrMode mode;
    std::size_t size;
    int version;
  } const cases[] = {
      {QrLevel::M, QrMode::Byte, 0, 1},
      {QrLevel::M, QrMode::Byte, 14, 1},
      {QrLevel::M, QrMode::Byte, 15, 2},
      {QrLevel::L, QrMode::Numeric, 41, 1},
      {QrLevel::L, QrMode::Numeric, 42, 2},
      {QrLevel::H, QrMode::Alphanumeric, 10, 1},
      {QrLevel::H, QrMode::Alphanumeric, 11, 2},
      {QrLevel::M, QrMode::Byte, 213, 10},
      {QrLevel::M, QrMode::Byte, 214, 11},
      {QrLevel::M, QrMode::Byte, 2331, 40},
      {QrLevel::M, QrMode::Byte, 2332, 0},
      {QrLevel::L, QrMode::Numeric, 7089, 40},
      {QrLevel::L, QrMode::Numeric, 7090, 0},
      {QrLevel::H, QrMode::Byte, 1274, 0},
      {QrLevel::Q, QrMode::Alphanumeric, 2420, 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QrVersionFor(c.level, c.mode, c.size), c.version)
        << QrLevelName(c.level) << " mode " << static_cast<int>(c.mode) << " size " << c.size;
  }
  // Every version is the answer for the sizes from one past the capacity
  // before it up to its own.
  for (int version = 2; version <= 40; ++version) {
    // For version 2 at level Q, version 1 holds 16 alphanumeric characters, so size 17 is the
    // first that must answer 2.
    const std::size_t below = QrCapacity(version - 1, QrLevel::Q, QrMode::Alphanumeric);
    const std::size_t own = QrCapacity(version, QrLevel::Q, QrMode::Alphanumeric);
    // Capacities must grow strictly with the version. With equal neighbours, below + 1 would lie
    // past this version's own limit and the next check would have no right answer.
    ASSERT_LT(below, own) << version;
    EXPECT_EQ(QrVersionFor(QrLevel::Q, QrMode::Alphanumeric, below + 1), version);
    EXPECT_EQ(QrVersionFor(QrLevel::Q, QrMode::Alphanumeric, own), version);
  }
}

TEST(QrModules, AndLevelNames) {
  // The side grows by 4 modules a version from 17: 17 + 4 * 1 = 21 and 17 + 4 * 40 = 177. The two
  // ends fix both the step and the base.
  EXPECT_EQ(QrModules(1), 21);
  EXPECT_EQ(QrModules(40), 177);
  EXPECT_STREQ(QrLevelName(QrLevel::L), "L");
  EXPECT_STREQ(QrLevelName(QrLevel::M), "M");
  EXPECT_STREQ(QrLevelName(QrLevel::Q), "Q");
  EXPECT_STREQ(QrLevelName(QrLevel::H), "H");
}

}  // namespace
}  // namespace orvan::receipt
