// The barcode symbologies of GS k: what data each takes, the bytes the
// printer is sent for it, and how wide the printed symbol is.
#pragma once

#include <string>
#include <string_view>

namespace orvan::receipt {

// The symbologies, numbered as ORVAN_BARCODE_* (OrvanReceipt.h).
enum class Symbology { UpcA = 1, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128 };

// The m of GS k m n d1...dn (form B: 65 for UPC-A ... 73 for CODE128).
int GsKNumber(Symbology symbology);

// A name for messages: "UPC-A", "UPC-E", "EAN-13", "EAN-8", "CODE39", "ITF",
// "CODABAR", "CODE93", "CODE128".
const char* SymbologyName(Symbology symbology);

// Checks DATA for SYMBOLOGY and sets *PAYLOAD to the d1...dn of GS k form B
// (at most 255 bytes): the check digit added where the data leaves it out
// and verified where it is given; for CODE128 the code sets of the shortest
// symbol with their {A {B {C prefixes. On a refusal returns false and sets
// *ERROR to a sentence such as "EAN-13 check digit is 1, not 2" or "EAN-13
// takes 12 or 13 digits".
bool PrepareBarcode(Symbology symbology, std::string_view data, std::string* payload, std::string* error);

// The width in dots of the symbol a printer draws for PAYLOAD (as
// PrepareBarcode gives it) with modules MODULE dots wide; the wide elements
// of CODE39, ITF and CODABAR are (5 * MODULE + 1) / 2 dots.
long BarcodeWidthDots(Symbology symbology, std::string_view payload, int module);

// The UPC/EAN check digit of DIGITS ('0'-'9' only): weights 3 and 1
// alternating from the rightmost digit.
int UpcEanCheckDigit(std::string_view digits);

// The UPC-A number (number system and ten digits, no check digit) that SIX,
// the digits of a UPC-E symbol in NUMBER_SYSTEM, stand for; its check digit
// is the one the UPC-E symbol carries.
std::string ExpandUpcE(char number_system, std::string_view six);

// CODE128 alone: the GS k payload for TEXT (ASCII 0-127), the fewest symbol
// characters, and how many symbol characters it has between the start and
// the check character (shifts and code changes included).
std::string Code128Payload(std::string_view text);
int Code128SymbolCount(std::string_view payload);

}  // namespace orvan::receipt
