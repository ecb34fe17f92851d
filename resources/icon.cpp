// icon.cpp -- the program's icon: angle brackets around a zero byte, 16 and 32 pixels, XPM data.
#include "resources/resource.h"

namespace {

// The first string is the XPM header: 16 wide, 16 high, 5 colours, 1 character per pixel. An XPM
// reader takes its counts from there, so the array must hold 1 + 5 + 16 = 22 strings, colours
// before rows, with 16 characters in each row. The colour None leaves the corners transparent.
const char* const kIcon16[] = {
    "16 16 5 1",
    ". c None",
    "b c #1F5F7A",
    "d c #123A4C",
    "w c #FFFFFF",
    "o c #F29E2E",
    "..dddddddddddd..",
    ".dbbbbbbbbbbbbd.",
    "dbbbbbbbbbbbbbbd",
    "dbbbbbbbbbbbbbbd",
    "dbbbbbwbbbwbbbbd",
    "dbbbbwwbbbwwbbbd",
    "dbbbwwbbbbbwwbbd",
    "dbbwwbboobbbwwbd",
    "dbwwbbboobbbbwwd",
    "dbbwwbbbbbbbwwbd",
    "dbbbwwbbbbbwwbbd",
    "dbbbbwwbbbwwbbbd",
    "dbbbbbwbbbwbbbbd",
    "dbbbbbbbbbbbbbbd",
    ".dbbbbbbbbbbbbd.",
    "..dddddddddddd.."
};

// A drawing of its own, not a scaled copy: a new colour or shape has to be put into both arrays.
// Here the count is 1 + 5 + 32 = 38 strings.
const char* const kIcon32[] = {
    "32 32 5 1",
    ". c None",
    "b c #1F5F7A",
    "d c #123A4C",
    "w c #FFFFFF",
    "o c #F29E2E",
    ".....dddddddddddddddddddddd.....",
    "..dddbbbbbbbbbbbbbbbbbbbbbbddd..",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    "dbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbd",
    "dbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbd",
    "dbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbd",
    "dbbbbbbbbbbbwwbbbbbwwbbbbbbbbbbd",
    "dbbbbbbbbbbwwwbbbbbwwwbbbbbbbbbd",
    "dbbbbbbbbbwwwbbbbbbbwwwbbbbbbbbd",
    "dbbbbbbbbwwwbbbbbbbbbwwwbbbbbbbd",
    "dbbbbbbbwwwbbbbbbbbbbbwwwbbbbbbd",
    "dbbbbbbwwwbbbbboobbbbbbwwwbbbbbd",
    "dbbbbbwwwbbbbboooobbbbbbwwwbbbbd",
    "dbbbbwwwbbbbboooooobbbbbbwwwbbbd",
    "dbbbbwwbbbbbboooooobbbbbbbwwbbbd",
    "dbbbbwwwbbbbbboooobbbbbbbwwwbbbd",
    "dbbbbbwwwbbbbbboobbbbbbbwwwbbbbd",
    "dbbbbbbwwwbbbbbbbbbbbbbwwwbbbbbd",
    "dbbbbbbbwwwbbbbbbbbbbbwwwbbbbbbd",
    "dbbbbbbbbwwwbbbbbbbbbwwwbbbbbbbd",
    "dbbbbbbbbbwwwbbbbbbbwwwbbbbbbbbd",
    "dbbbbbbbbbbwwwbbbbbwwwbbbbbbbbbd",
    "dbbbbbbbbbbbwwbbbbbwwbbbbbbbbbbd",
    "dbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbd",
    "dbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbd",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    ".dbbbbbbbbbbbbbbbbbbbbbbbbbbbbd.",
    "..dddbbbbbbbbbbbbbbbbbbbbbbddd..",
    ".....dddddddddddddddddddddd....."
};

}  // namespace

// The extern declaration in resource.h gives this const external linkage; without that include it
// would be local to this file.
const IconTemplate kMainIcon = {IDI_MAIN, kIcon16, kIcon32};
