/*
 * Works out how much one QR segment can hold, so that a symbol size can be chosen before printing.
 * DensestMode picks the mode from the data, and QrVersionFor tries the versions upwards, asking
 * QrCapacity about each. The functions share only constant tables.
 */
#include "qr.h"

#include <string_view>

namespace orvan::receipt {
namespace {

// Data codewords of each version (rows 1-40) at L, M, Q and H: what is
// left of the symbol's codewords once the error correction is taken.
constexpr int kDataCodewords[40][4] = {
    {19, 16, 13, 9},          {34, 28, 22, 16},         {55, 44, 34, 26},         {80, 64, 48, 36},
    {108, 86, 62, 46},        {136, 108, 76, 60},       {156, 124, 88, 66},       {194, 154, 110, 86},
    {232, 182, 132, 100},     {274, 216, 154, 122},     {324, 254, 180, 140},     {370, 290, 206, 158},
    {428, 334, 244, 180},     {461, 365, 261, 197},     {523, 415, 295, 223},     {589, 453, 325, 253},
    {647, 507, 367, 283},     {721, 563, 397, 313},     {795, 627, 445, 341},     {861, 669, 485, 385},
    {932, 714, 512, 406},     {1006, 782, 568, 442},    {1094, 860, 614, 464},    {1174, 914, 664, 514},
    {1276, 1000, 718, 538},   {1370, 1062, 754, 596},   {1468, 1128, 808, 628},   {1531, 1193, 871, 661},
    {1631, 1267, 911, 701},   {1735, 1373, 985, 745},   {1843, 1455, 1033, 793},  {1955, 1541, 1115, 845},
    {2071, 1631, 1171, 901},  {2191, 1725, 1231, 961},  {2306, 1812, 1286, 986},  {2434, 1914, 1354, 1054},
    {2566, 1992, 1426, 1096}, {2702, 2102, 1502, 1142}, {2812, 2216, 1582, 1222}, {2956, 2334, 1666, 1276},
};

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

int CountBits(int version, QrMode mode) {
  // The length field widens at versions 10 and 27. The rows of the table follow the order of
  // QrMode, whose value is the index.
  const int band = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  constexpr int kBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kBits[static_cast<int>(mode)][band];
}

}  // namespace

// One character outside the alphanumeric set, such as a lower-case letter, settles on Byte at
// once. Empty data counts as Numeric.
QrMode DensestMode(const unsigned char* data, std::size_t size) {
  bool numeric = true;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c >= '0' && c <= '9') continue;
    numeric = false;
    if (kAlphanumeric.find(static_cast<char>(c)) == std::string_view::npos) return QrMode::Byte;
  }
  return numeric ? QrMode::Numeric : QrMode::Alphanumeric;
}

std::size_t QrCapacity(int version, QrLevel level, QrMode mode) {
  if (version < 1 || version > 40) return 0;
  const int level_index = static_cast<int>(level);
  const int mode_index = static_cast<int>(mode);
  if (level_index < 0 || level_index > 3 || mode_index < 0 || mode_index > 2) return 0;
  // The mode indicator takes 4 bits and the length field the rest of the overhead. Version 1 at L
  // has 19 * 8 = 152 bits; in Byte mode 152 - 4 - 8 = 140 remain, which hold 17 bytes. In Numeric
  // mode 138 remain: 13 groups make 39 digits, and the 8 bits left over hold 2 more, so 41.
  const long bits = 8L * kDataCodewords[version - 1][level_index] - 4 - CountBits(version, mode);
  long count = 0;
  switch (mode) {
    // Ten bits for three digits; four for one left over, seven for two.
    case QrMode::Numeric:
      count = bits / 10 * 3 + (bits % 10 >= 7 ? 2 : bits % 10 >= 4 ? 1 : 0);
      break;
    // Eleven bits a pair, six for one left over.
    case QrMode::Alphanumeric:
      count = bits / 11 * 2 + (bits % 11 >= 6 ? 1 : 0);
      break;
    case QrMode::Byte:
      count = bits / 8;
      break;
  }
  // A segment cannot be longer than its length field can state: 8 bits end at 255.
  const long most = (1L << CountBits(version, mode)) - 1;
  return static_cast<std::size_t>(count < most ? count : most);
}

// Going upwards makes the first fit the smallest: 18 bytes at L exceed the 17 of version 1, so the
// result is 2.
int QrVersionFor(QrLevel level, QrMode mode, std::size_t size) {
  for (int version = 1; version <= 40; ++version) {
    if (QrCapacity(version, level, mode) >= size) return version;
  }
  return 0;
}

const char* QrLevelName(QrLevel level) {
  switch (level) {
    case QrLevel::L:
      return "L";
    case QrLevel::M:
      return "M";
    case QrLevel::Q:
      return "Q";
    case QrLevel::H:
      return "H";
  }
  return "?";
}

}  // namespace orvan::receipt
