// korrin_device.cpp -- korrin-device: a loopback stand-in for the device, speaking the console's
// wire format (UTF-8 XML text and one zero byte) as TCP server or client, plain or over TLS.
// Built for Linux and, with Winsock, for Windows, so an engineer can try the console on one
// machine.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "korrin_version.h"
#include "paths.h"
#include "platform/arguments.h"
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The few places where Winsock and POSIX sockets differ.
// The fleet waits on all its sockets at once with WSAPoll (Windows Vista and later) or poll: no
// FD_SETSIZE limit on either, where select would take 64 sockets on Windows and descriptors
// below 1024 on Linux.
#ifdef _WIN32
using Socket = SOCKET;
using PollEntry = WSAPOLLFD;
// Callers compare with this value rather than test for a negative number, since a Winsock SOCKET
// is unsigned and never below zero.
const Socket kNoSocket = INVALID_SOCKET;
const int kNoSignal = 0;  // Winsock raises no signal on a broken connection
void CloseSocket(Socket s) { closesocket(s); }
// Winsock has no counterpart to EINTR in these calls, so the retry branches in the shared code
// drop out on Windows.
bool Interrupted() { return false; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
bool AddressInUse() { return WSAGetLastError() == WSAEADDRINUSE; }
std::string SocketError() { return "Winsock error " + std::to_string(WSAGetLastError()); }
bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
int PollWait(PollEntry* entries, size_t count, int ms) { return WSAPoll(entries, static_cast<ULONG>(count), ms); }
#else
using Socket = int;
using PollEntry = pollfd;
const Socket kNoSocket = -1;
// Passed to send on plain sockets: writing to a connection the console has closed then returns an
// error instead of raising SIGPIPE.
const int kNoSignal = MSG_NOSIGNAL;
void CloseSocket(Socket s) { close(s); }
// Like the three functions below, it reads the thread's last error, so ask right after the failed
// call, before another call can overwrite it.
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool AddressInUse() { return errno == EADDRINUSE; }
std::string SocketError() { return std::strerror(errno); }
bool SetNonBlocking(Socket s) {
  // The flags are read first and O_NONBLOCK is added to them, so that whatever else is set on the
  // descriptor stays set.
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
int PollWait(PollEntry* entries, size_t count, int ms) { return poll(entries, static_cast<nfds_t>(count), ms); }
#endif

// Printed by Parse for --help. It repeats limits and defaults that the code keeps elsewhere, such
// as 63750 (kMostUnits) and the initial values in Options, so a change there needs the same change
// here.
const char kUsage[] =
    "Usage: korrin-device (--listen ADDR:PORT | --connect ADDR:PORT) [options]\n"
    "  or:  korrin-device --announce ADDR:PORT [--from ADDR] [--fr TEXT] [--sn TEXT] [options]\n"
    "  or:  korrin-device --fleet N --listen 127.0.0.1:PORT [--announce ADDR:PORT] [options]\n"
    "  or:  korrin-device --version | --help\n"
    "\n"
    "Plays the device for the Korrin Form Test console over TCP, plain or TLS. Every message is\n"
    "UTF-8 XML text followed by exactly one zero byte, in both directions.\n"
    "\n"
    "  --listen ADDR:PORT  wait for the console (port 0: the system picks one; the address\n"
    "                      and port are printed as \"listening on ADDR:PORT\")\n"
    "  --connect ADDR:PORT\n"
    "                      connect to a console that runs as server\n"
    "  --reply FILE        answer each received message with the contents of FILE\n"
    "  --replay FILE       play the device from a record written by korrin-exchange --record:\n"
    "                      on each connection, send what the device sent before the first\n"
    "                      request; answer each request with the documents that followed the\n"
    "                      recorded request it matches, byte for byte and as many. A request\n"
    "                      matches the first unused recorded one with the same text, the\n"
    "                      contents of its TD elements (the time stamps) aside, or the last of\n"
    "                      them once all are used; a text never recorded takes the next unused\n"
    "                      one with the same root element. Each connection starts with\n"
    "                      every recorded request unused. A request without a match gets no\n"
    "                      answer and one line on standard error\n"
    "  --replay-strict     with --replay: end with exit status 1 when a connection ends in\n"
    "                      which a request had no match\n"
    "  --replay-timing     with --replay: wait the recorded latency before each answer, and the\n"
    "                      recorded gap before each further one (by default they go at once);\n"
    "                      the device goes on reading while it waits\n"
    "  --no-reply          do not answer (by default each message gets a response document\n"
    "                      built from it)\n"
    "  --send FILE         send FILE as one message once connected (may be repeated)\n"
    "  --burst N           send N generated documents once connected\n"
    "  --doc-size BYTES    size of each generated document, zero byte included (default 1024)\n"
    "  --interval MS       pause between sent messages (default 0)\n"
    "  --split A,B,...     write what is sent in pieces of these sizes, repeated, each piece\n"
    "                      flushed on its own\n"
    "  --split-delay MS    pause between pieces (default 20)\n"
    "  --log FILE          append the exact bytes received to FILE\n"
    "  --tls               speak TLS (as server a certificate and key are needed)\n"
    "  --cert FILE         own certificate, PEM\n"
    "  --key FILE          own private key, PEM\n"
    "  --ca FILE           verify the console's certificate against these CA certificates\n"
    "                      (as server: ask the console for one)\n"
    "  --tls-version V     pin the version: 1.0, 1.1, 1.2 or 1.3 (default: negotiate)\n"
    "  --announce ADDR:PORT  send UDP announcements (FR, SN and VERSION, each ended by a zero\n"
    "                      byte) to the console's broadcast listener, instead of TCP\n"
    "  --from ADDR         the announcements' source address (a loopback address, say)\n"
    "  --fr, --sn, --version-text TEXT  the three texts (default KF-1, 0001, 1.0)\n"
    "  --every MS          announce every MS milliseconds (default: once)\n"
    "  --count N           stop after N announcements (with --every)\n"
    "  --once              end when the first connection ends\n"
    "  --exit-after MS     end after this time\n"
    "  --quiet             print nothing but errors\n"
    "  --version           print the program's version\n"
    "  --help              this text\n"
    "\n"
    "Fleet mode: many units in one process, each a device as above on an address of its own.\n"
    "  --fleet N           play N units (1 to 63750). Unit i (counted from 0) listens on\n"
    "                      127.0.(1 + i / 250).(1 + i % 250) at the port of --listen, whose\n"
    "                      address must be 127.0.0.1. Port 0: the system picks one for the\n"
    "                      first unit that listens, and every unit takes that number. Each\n"
    "                      listening unit prints \"listening on ADDR:PORT\", in the units' order.\n"
    "                      Unit i's SN is the --sn text (default KS) followed by 100000 + i:\n"
    "                      KS100000, KS100001 and so on; FR and VERSION are --fr and\n"
    "                      --version-text for every unit\n"
    "  --fleet-ports       every unit on 127.0.0.1 instead, unit i at the --listen port + i\n"
    "                      (for Windows, where only 127.0.0.1 can be bound); port 0 is refused\n"
    "  --announce ADDR:PORT  with --fleet: every unit announces its FR, SN and VERSION to\n"
    "                      ADDR:PORT from its own address (all from 127.0.0.1 with\n"
    "                      --fleet-ports), as soon as the units listen and then every\n"
    "                      --announce-every MS milliseconds (default 1000)\n"
    "  --fleet-mute LIST   these units accept connections and read, but never send anything\n"
    "  --fleet-down LIST   these units announce but do not listen: connections are refused\n"
    "  --fleet-reply LIST=FILE\n"
    "                      these units answer each message with FILE, whatever else is asked\n"
    "                      (may be repeated: for a unit in two lists the last one counts)\n"
    "  --fleet-csv FILE    write the units, down and mute ones too, as CSV with the header\n"
    "                      address,port,sn,fr,version, one line each, before they listen\n"
    "                      LIST: units' indexes (from 0) and ranges, as 3,7-9. A unit both\n"
    "                      down and mute is down; a mute one in --fleet-reply stays mute\n"
    "  In fleet mode {{SN}}, {{FR}}, {{VERSION}} and {{N}} (the unit's index i, from 0) are\n"
    "  replaced by the unit's own in the texts of --reply, --fleet-reply and --send. The default\n"
    "  answer, --no-reply, --replay, --replay-strict, --send, --burst, --doc-size, --once (the\n"
    "  first connection of any unit), --exit-after and --quiet work as for one device; --connect,\n"
    "  --tls and its options, --replay-timing, --split, --split-delay, --interval, --log,\n"
    "  --from, --every and --count do not go with --fleet.\n"
    "\n"
    "Exit status: 0 when it ends (--once, --exit-after, or a --connect connection that ended),\n"
    "1 when a request had no match with --replay-strict, 2 when it cannot start (a wrong\n"
    "option, a file it cannot read, a record that does not parse, an address it cannot use).\n";

// The command line after Parse has filled it in and checked it. Device and Fleet keep a reference
// to it instead of a copy, so it has to outlive them; main holds it to the end.
struct Options {
  bool listen = false;
  sockaddr_in address{};
  std::string replyFile;
  // Cleared by --no-reply together with setting noReply. The answering code looks at reply;
  // noReply serves the check in Parse that names the option clashing with --replay.
  bool reply = true;
  bool noReply = false;
  std::string replayFile;
  bool replayStrict = false;
  bool replayTiming = false;
  std::vector<std::string> sendFiles;
  // Generated documents are sent first thing on a connection, numbered from 0; 0 means none.
  long burst = 0;
  long docSize = 1024;
  long intervalMs = 0;
  // Piece sizes, used in turn and started over; empty means a message is written whole. No entry
  // is 0, which Parse sees to.
  std::vector<size_t> split;
  long splitDelayMs = 20;
  std::string logFile;
  bool tls = false;
  std::string cert, key, ca;
  // An OpenSSL version constant, or 0 to let both sides negotiate.
  int tlsVersion = 0;
  bool once = false;
  bool announce = false;
  sockaddr_in announceTo{};
  sockaddr_in from{};
  bool haveFrom = false;
  // The sn default is for a single device. A fleet uses KS as its prefix unless --sn is among the
  // given options.
  std::string fr = "KF-1", sn = "0001", version = "1.0";
  long everyMs = 0;
  long count = 0;
  // Negative means no time limit; 0 is a real value and ends the program at once.
  long exitAfterMs = -1;
  bool quiet = false;
  // Fleet mode: the units' number (0: one device, not a fleet) and how they differ.
  long fleet = 0;
  bool fleetPorts = false;
  long announceEveryMs = 1000;
  std::string fleetMute, fleetDown;  // LISTs as given
  std::vector<std::pair<std::string, std::string>> fleetReply;  // LIST and FILE
  std::string fleetCsv;
  std::set<std::string> given;  // every option on the command line, for the checks at the end
};

// The most units a fleet can have: 127.0.1.1 to 127.0.255.250, 250 addresses in each block
// (127.0.0.x stays free for the programs that test them).
const long kMostUnits = 255 * 250;

// Ends the program with status 2, the status for a start that failed. Being noreturn, it lets
// callers go on without an else: after a check that calls it, the value is known to be good.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "korrin-device: %s\n", message.c_str());
  std::exit(2);
}

// Splits at the last colon and accepts a dotted IPv4 address with a decimal port from 0 to 65535;
// host names are refused because inet_pton does not resolve them. The result is in network byte
// order, ready for bind or connect. It returns false on bad input, so that the caller can name the
// option in its message.
bool ParseAddress(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = {};
  out->sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) != 1) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end || port < 0 || port > 65535) return false;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

long ParseNumber(const char* text, const char* option) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  // Refuses empty text, anything left after the digits and negative numbers. For 12ms the
  // conversion stops at the m, end does not point at the closing zero, and the program ends.
  if (!*text || *end || n < 0) Fail(std::string("bad number for ") + option + ": " + text);
  return n;
}

// Reads in binary mode so that line ends and zero bytes reach the console exactly as they stand in
// the file. A file that cannot be opened ends the program, which is why both modes read all their
// files before they open a socket.
std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks the arguments once, the last use of a single-valued option winning, and checks
// combinations only after the loop, so that the order of options does not matter. It returns only
// with a usable set; each error goes through Fail, and --help and --version end the program with
// status 0.
Options Parse(int argc, char** argv) {
  Options o;
  bool haveAddress = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    o.given.insert(a);
    // Takes the next argument and moves the loop index past it, so that a value is not read as an
    // option in the next round. Call it once for each value an option takes.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("korrin-device %s\n", KORRIN_VERSION);
      std::exit(0);
    } else if (a == "--listen" || a == "--connect") {
      // Both options share one address and one flag; listen also decides later whether the TLS
      // side is server or client.
      o.listen = a == "--listen";
      if (!ParseAddress(value(), &o.address)) Fail("bad address for " + a + " (ADDR:PORT)");
      haveAddress = true;
    } else if (a == "--reply") {
      o.replyFile = value();
    } else if (a == "--no-reply") {
      o.reply = false;
      o.noReply = true;
    } else if (a == "--replay") {
      o.replayFile = value();
    } else if (a == "--replay-strict") {
      o.replayStrict = true;
    } else if (a == "--replay-timing") {
      o.replayTiming = true;
    } else if (a == "--send") {
      o.sendFiles.push_back(value());
    } else if (a == "--burst") {
      o.burst = ParseNumber(value(), "--burst");
    } else if (a == "--doc-size") {
      o.docSize = ParseNumber(value(), "--doc-size");
    } else if (a == "--interval") {
      o.intervalMs = ParseNumber(value(), "--interval");
    } else if (a == "--split") {
      std::stringstream list(value());
      for (std::string piece; std::getline(list, piece, ',');) {
        long n = ParseNumber(piece.c_str(), "--split");
        // A piece of 0 bytes would never move SendMessage forward, and its loop would not end.
        if (n == 0) Fail("--split sizes must be above 0");
        o.split.push_back(static_cast<size_t>(n));
      }
    } else if (a == "--split-delay") {
      o.splitDelayMs = ParseNumber(value(), "--split-delay");
    } else if (a == "--log") {
      o.logFile = value();
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--ca") {
      o.ca = value();
    } else if (a == "--tls-version") {
      std::string v = value();
      // An unknown text becomes -1, kept apart from 0, which means that --tls-version was not
      // given.
      o.tlsVersion = v == "1.0" ? TLS1_VERSION : v == "1.1" ? TLS1_1_VERSION : v == "1.2" ? TLS1_2_VERSION
                   : v == "1.3" ? TLS1_3_VERSION : -1;
      if (o.tlsVersion < 0) Fail("--tls-version takes 1.0, 1.1, 1.2 or 1.3");
    } else if (a == "--announce") {
      o.announce = true;
      if (!ParseAddress(value(), &o.announceTo)) Fail("bad address for --announce (ADDR:PORT)");
      haveAddress = true;
    } else if (a == "--from") {
      std::string v = value();
      // The port stays 0, so binding to this address lets the system pick the source port.
      o.from.sin_family = AF_INET;
      if (inet_pton(AF_INET, v.c_str(), &o.from.sin_addr) != 1) Fail("bad address for --from");
      o.haveFrom = true;
    } else if (a == "--fr") {
      o.fr = value();
    } else if (a == "--sn") {
      o.sn = value();
    } else if (a == "--version-text") {
      o.version = value();
    } else if (a == "--every") {
      o.everyMs = ParseNumber(value(), "--every");
    } else if (a == "--count") {
      o.count = ParseNumber(value(), "--count");
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--exit-after") {
      o.exitAfterMs = ParseNumber(value(), "--exit-after");
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--fleet") {
      o.fleet = ParseNumber(value(), "--fleet");
      if (o.fleet < 1 || o.fleet > kMostUnits)
        Fail("--fleet takes 1 to " + std::to_string(kMostUnits) + " units");
    } else if (a == "--fleet-ports") {
      o.fleetPorts = true;
    } else if (a == "--announce-every") {
      o.announceEveryMs = ParseNumber(value(), "--announce-every");
      // With a pause of 0 the next round would be due at once each time, and the fleet's loop
      // would announce without ever waiting.
      if (o.announceEveryMs == 0) Fail("--announce-every must be above 0");
    } else if (a == "--fleet-mute") {
      o.fleetMute = value();
    } else if (a == "--fleet-down") {
      o.fleetDown = value();
    } else if (a == "--fleet-reply") {
      std::string v = value();
      // The first equals sign separates the list from the file, so a file name may contain further
      // ones. An empty list or an empty file name is refused.
      size_t equals = v.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == v.size())
        Fail("--fleet-reply takes LIST=FILE");
      o.fleetReply.emplace_back(v.substr(0, equals), v.substr(equals + 1));
    } else if (a == "--fleet-csv") {
      o.fleetCsv = value();
    } else {
      Fail("unknown option " + a + " (see --help)");
    }
  }
  // Options that fleet mode does not carry out are refused here rather than ignored. The check
  // uses the names in given because a value alone does not tell a default from the same value
  // typed by the user.
  if (o.fleet) {
    for (const char* other : {"--connect", "--tls", "--cert", "--key", "--ca", "--tls-version",
                              "--replay-timing", "--split", "--split-delay", "--interval", "--log",
                              "--from", "--every", "--count"})
      if (o.given.count(other)) Fail(std::string(other) + " does not go with --fleet");
    // Asks for --listen by name, since --announce alone also counts as an address further down.
    if (!o.listen || !o.given.count("--listen")) Fail("--fleet needs --listen 127.0.0.1:PORT");
    if (ntohl(o.address.sin_addr.s_addr) != INADDR_LOOPBACK)
      Fail("--fleet listens on 127.0.x.y: give --listen 127.0.0.1:PORT");
    const unsigned port = ntohs(o.address.sin_port);
    if (o.fleetPorts && port == 0) Fail("--fleet-ports needs a port above 0");
    // The last unit's port is port + fleet - 1. From port 65000, 536 units end at 65535 and pass;
    // 537 would need 65536 and are refused.
    if (o.fleetPorts && port + static_cast<unsigned long>(o.fleet) - 1 > 65535)
      Fail("--fleet-ports: the ports of " + std::to_string(o.fleet) + " units from " +
           std::to_string(port) + " go beyond 65535");
  } else {
    // The reverse check: without --fleet these options would have no effect, so they are errors
    // too.
    for (const char* fleetOnly : {"--fleet-ports", "--announce-every", "--fleet-mute", "--fleet-down",
                                  "--fleet-reply", "--fleet-csv"})
      if (o.given.count(fleetOnly)) Fail(std::string(fleetOnly) + " goes with --fleet");
  }
  if (!haveAddress) Fail("give --listen, --connect or --announce (see --help)");
  // When both options are given without --replay, the message names --replay-strict.
  if (o.replayFile.empty() && (o.replayStrict || o.replayTiming))
    Fail(std::string(o.replayStrict ? "--replay-strict" : "--replay-timing") + " goes with --replay");
  if (!o.replayFile.empty() && (!o.replyFile.empty() || o.noReply))
    Fail(std::string("--replay does not go with ") + (o.noReply ? "--no-reply" : "--reply"));
  return o;
}

// A generated document of exactly size bytes with its zero byte, numbered.
std::string MakeDocument(long number, long size) {
  // The frame takes 84 bytes when the number has one digit. For a size of 1024 the fill is 1024 -
  // 1 - 84 = 939 letters, and the zero byte added on sending makes 1024. A longer number shortens
  // the fill by as much. For a size too small for the frame the fill stops at 0, and the document
  // comes out longer than asked.
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RESPONSE><SEQ>" +
                     std::to_string(number) + "</SEQ><DATA>";
  std::string tail = "</DATA></RESPONSE>";
  long fill = size - 1 - static_cast<long>(head.size() + tail.size());
  return head + std::string(static_cast<size_t>(fill > 0 ? fill : 0), 'x') + tail;
}

// The default answer: a small document that tells what arrived.
std::string MakeReply(const std::string& request) {
  std::string root = "?";
  // Looks for the first tag that opens an element, passing over the XML declaration, comments' and
  // DOCTYPE's opening marks and closing tags. For a request that starts with an XML declaration
  // followed by <REQ id="1"> the root is REQ; without such a tag it stays a question mark.
  for (size_t p = request.find('<'); p != std::string::npos; p = request.find('<', p + 1)) {
    char c = p + 1 < request.size() ? request[p + 1] : '\0';
    if (c == '?' || c == '!' || c == '/') continue;
    size_t end = request.find_first_of(" />\t\r\n", p + 1);
    root = request.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    break;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RESPONSE>\n<STATUS>0</STATUS>\n<ANSWER_TO>" +
         root + "</ANSWER_TO>\n<RECEIVED>" + std::to_string(request.size()) +
         "</RECEIVED>\n</RESPONSE>";
}

// One connection, plain or TLS.
struct Link {
  // Link does not own the socket or the SSL object: the serve lambda in main creates and releases
  // both. With ssl null the calls go straight to the socket.
  Socket fd;
  SSL* ssl = nullptr;

  // Brings both transports to the meaning of recv: above 0 is the number of bytes, 0 an orderly
  // end, and -1 a failure. For TLS only the peer's close notification counts as an orderly end.
  ssize_t Read(char* buffer, size_t size) {
    if (!ssl) return recv(fd, buffer, static_cast<int>(size), 0);
    int n = SSL_read(ssl, buffer, static_cast<int>(size));
    return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  // May write less than asked, so callers go through WriteAll. The no-signal flag reaches plain
  // sends only; for writes made inside OpenSSL main ignores SIGPIPE.
  ssize_t Write(const char* data, size_t size) {
    if (!ssl) return send(fd, data, static_cast<int>(size), kNoSignal);
    int n = SSL_write(ssl, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
};

// Builds the one context that the connections share, as server for --listen and as client for
// --connect. Files that cannot be loaded end the program here, before any socket is opened.
SSL_CTX* MakeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(o.listen ? TLS_server_method() : TLS_client_method());
  // Old versions are the engineer's choice here, as on the console.
  SSL_CTX_set_security_level(ctx, 0);
  // The same lowest and highest version leaves one choice, so the handshake fails if the console
  // does not speak it.
  if (o.tlsVersion) {
    SSL_CTX_set_min_proto_version(ctx, o.tlsVersion);
    SSL_CTX_set_max_proto_version(ctx, o.tlsVersion);
  }
  if (!o.cert.empty() && SSL_CTX_use_certificate_file(ctx, o.cert.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("cannot load certificate " + o.cert);
  if (!o.key.empty() && SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("cannot load key " + o.key);
  if (!o.ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) Fail("cannot load CA " + o.ca);
    // As client this makes the handshake fail unless the console's certificate verifies. As server
    // it asks the console for a certificate and checks the one it sends, but a console that sends
    // none still gets through.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// Plays one device over blocking sockets, one connection at a time. What is loaded in the
// constructor is kept for all connections; the replay state (unmatched_, timed_, lastDue_) belongs
// to the current connection and is reset by Serve. Unmatched is therefore to be read after Serve
// returns and before the next call.
class Device {
 public:
  explicit Device(const Options& o) : o_(o) {
    // Everything that can fail on a file happens in the constructor, so a wrong path is reported
    // at the start and not in the middle of a connection.
    if (!o.logFile.empty()) {
      log_ = OpenUtf8(o.logFile, "ab");
      if (!log_) Fail("cannot open " + o.logFile);
    }
    if (!o.replyFile.empty()) replyText_ = ReadFile(o.replyFile);
    for (const auto& f : o.sendFiles) toSend_.push_back(ReadFile(f));
    if (!o.replayFile.empty()) {
      std::string error;
      if (!LoadReplayRecord(o.replayFile, o.replayTiming, &replay_, &error))
        Fail("--replay " + o.replayFile + ": " + error);
    }
  }

  // Requests of the last connection that no recorded request matched.
  long Unmatched() const { return unmatched_; }

  // Sends one message: its text and one zero byte, in pieces when asked.
  bool SendMessage(Link& s, std::string text) {
    // A text that already ends with a zero byte loses it before one is added, so files and
    // recorded documents work with or without it and the console sees one terminator.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    text.push_back('\0');
    if (o_.split.empty()) return WriteAll(s, text.data(), text.size());
    size_t at = 0, piece = 0;
    while (at < text.size()) {
      // With sizes 3 and 5 a message of 10 bytes goes out as 3, 5 and 2: the sizes repeat, and the
      // last piece is cut to what is left. Each message starts again with the first size.
      size_t n = std::min(o_.split[piece++ % o_.split.size()], text.size() - at);
      if (!WriteAll(s, text.data() + at, n)) return false;
      at += n;
      // Waits only between pieces; after the last one the message is complete and nothing holds up
      // the next step.
      if (at < text.size() && o_.splitDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.splitDelayMs));
    }
    return true;
  }

  // Serves one connection until it ends.
  void Serve(Link& s) {
    int one = 1;
    // Without this the system may hold back small writes and join them, and the pieces of --split
    // would not leave one by one.
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // What the device sends unasked goes out in full before the first read: the --send files, then
    // the burst, then the greeting of a replay.
    for (const auto& text : toSend_) {
      if (!SendMessage(s, text)) return;
      Pause();
    }
    for (long i = 0; i < o_.burst; ++i) {
      if (!SendMessage(s, MakeDocument(i, o_.docSize))) return;
      Pause();
    }
    const bool replaying = !o_.replayFile.empty();
    // A new matcher for each connection, so that every recorded request counts as unused again.
    ReplayMatcher matcher(replay_);
    unmatched_ = 0;
    // The last connection may have ended with timed answers still queued; they must not go out on
    // this one.
    timed_.clear();
    lastDue_ = Clock::now();
    if (replaying && !Answer(s, replay_.greeting)) return;
    std::string pending;
    char buffer[65536];
    for (;;) {
      // Timed answers go when they are due; until then the device reads on, so that it sees
      // further requests, logs them and notices the connection's end while it waits.
      if (!SendDue(s)) return;
      // Runs only while something is queued. When the time comes first, the loop goes back to
      // SendDue; with an empty queue the read below may block for as long as it likes.
      if (!timed_.empty() && !ReadableBefore(s, timed_.front().at)) continue;
      ssize_t n = s.Read(buffer, sizeof buffer);
      if (n < 0 && !s.ssl && Interrupted()) continue;
      // An orderly end and a failure are treated alike: the connection is over, and an unfinished
      // message or answers still waiting for their time are dropped.
      if (n <= 0) return;
      if (log_) {
        std::fwrite(buffer, 1, static_cast<size_t>(n), log_);
        // Flushed after each read so that the log is complete even when --exit-after ends the
        // process without closing files.
        std::fflush(log_);
      }
      pending.append(buffer, static_cast<size_t>(n));
      // TCP keeps no message borders: one read may bring several messages or part of one. With A,
      // zero, B, zero, C in pending, A and B are handled and C waits for the rest of its message.
      for (size_t zero; (zero = pending.find('\0')) != std::string::npos;) {
        std::string message = pending.substr(0, zero);
        pending.erase(0, zero + 1);
        // The size printed includes the zero byte that was cut off.
        if (!o_.quiet) std::printf("received %zu bytes\n", message.size() + 1);
        if (replaying) {
          const ReplayRequest* recorded = matcher.Match(message);
          if (!recorded) {
            ++unmatched_;
            std::fprintf(stderr, "korrin-device: no recorded request matches %s (%zu bytes): not answered\n",
                         RootElement(message).c_str(), message.size());
          } else if (!Answer(s, recorded->answers)) {
            return;
          }
          // A replay never falls back to the default answer, so a request without a match gets
          // none.
          continue;
        }
        // An empty reply file counts as no reply file, and the generated answer is sent.
        if (o_.reply && !SendMessage(s, replyText_.empty() ? MakeReply(message) : replyText_)) return;
      }
      std::fflush(stdout);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A recorded document waiting for its time (--replay-timing).
  struct Timed {
    Clock::time_point at;
    // Points into the recorded documents instead of copying them, so those have to stay in place
    // while the entry is queued.
    const std::string* text;
  };

  // Sends recorded documents: at once, or with --replay-timing queued each at its recorded
  // delay after the one before, and never before the documents queued earlier.
  bool Answer(Link& s, const std::vector<ReplayDocument>& documents) {
    // Without timing the queue is not used at all, and delayUs is ignored.
    if (!o_.replayTiming) {
      for (const ReplayDocument& d : documents)
        if (!SendMessage(s, d.text)) return false;
      return true;
    }
    // Starts from now or from the last time already given out, whichever is later. If the last
    // queued document is due at 100 ms and a request comes at 40 ms, delays of 10 and 5 ms give
    // 110 and 115 ms; if the request comes at 200 ms, they give 210 and 215 ms. Times thus never
    // go down, and SendDue has to look only at the front.
    Clock::time_point at = std::max(Clock::now(), lastDue_);
    for (const ReplayDocument& d : documents) {
      at += std::chrono::microseconds(d.delayUs);
      timed_.push_back({at, &d.text});
    }
    lastDue_ = at;
    return SendDue(s);
  }

  // Sends the queued documents whose time has come.
  bool SendDue(Link& s) {
    // Takes the clock anew for each entry, since sending may take long enough for the next one to
    // fall due.
    while (!timed_.empty() && timed_.front().at <= Clock::now()) {
      if (!SendMessage(s, *timed_.front().text)) return false;
      timed_.pop_front();
    }
    return true;
  }

  // Waits until the connection has something to read or the time comes; true when it has.
  static bool ReadableBefore(Link& s, Clock::time_point until) {
    // OpenSSL may have read more from the socket than SSL_read handed out. select sees only the
    // socket and would wait although data is there.
    if (s.ssl && SSL_has_pending(s.ssl)) return true;  // already taken off the socket
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    // Less than a microsecond left counts as none; the caller then goes round its loop and checks
    // the time again.
    if (left.count() <= 0) return false;
    timeval wait{};
    // select takes seconds and microseconds apart: 2,500,000 microseconds become 2 and 500,000.
    wait.tv_sec = static_cast<long>(left.count() / 1000000);
    wait.tv_usec = static_cast<long>(left.count() % 1000000);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s.fd, &readable);
    // An interrupted wait is taken again; a failed one lets the read that follows find out what
    // is wrong.
    const int ready = select(static_cast<int>(s.fd) + 1, &readable, nullptr, nullptr, &wait);
    return ready > 0 || (ready < 0 && !Interrupted());
  }

  // Repeats the write until all bytes are taken, since one call may accept only part of them. It
  // blocks while the console does not read. False means that the connection can no longer be
  // written to, and callers stop serving it.
  static bool WriteAll(Link& s, const char* data, size_t length) {
    while (length > 0) {
      ssize_t n = s.Write(data, length);
      if (n < 0 && !s.ssl && Interrupted()) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  void Pause() {
    if (o_.intervalMs) std::this_thread::sleep_for(std::chrono::milliseconds(o_.intervalMs));
  }

  const Options& o_;
  FILE* log_ = nullptr;
  std::string replyText_;
  std::vector<std::string> toSend_;
  ReplayRecord replay_;
  long unmatched_ = 0;
  std::deque<Timed> timed_;
  Clock::time_point lastDue_{};
};

// Fleet mode (--fleet): many units in one process and one thread, every socket in one poll.

// One unit: where it listens, its texts, how it fails, and its sockets.
struct Unit {
  // Position in units_, which connections store to find their unit again; also the i from which
  // address, port and SN are derived.
  size_t index = 0;
  sockaddr_in address{};
  std::string host;  // the address as text
  std::string name;  // "ADDR:PORT", on the lines the unit prints
  std::string sn, fr, version, number;
  std::string datagram;  // its announcement
  bool down = false;
  bool mute = false;
  // Null means a replay or the default answer. Otherwise it points into texts that the Fleet owns
  // and must keep as long as the unit.
  const std::string* reply = nullptr;  // the file it answers with, when one is given
  Socket listener = kNoSocket;
  // With --fleet-ports all units hold the same socket here; otherwise each has its own.
  Socket announcer = kNoSocket;
};

// A connection that a unit accepted.
struct FleetLink {
  Socket fd = kNoSocket;
  size_t unit = 0;
  std::string in;       // received, not yet a whole message
  std::string out;      // to write, from written on
  // Bytes at the front of out that are already sent. Moving this mark is cheaper than erasing the
  // front after each partial write; Flush tidies up.
  size_t written = 0;
  bool ending = false;  // the console closed its side: what waits is written, then it closes
  bool closed = false;
  // Stays null without --replay, for mute units and for units with a reply file of their own.
  std::unique_ptr<ReplayMatcher> matcher;  // with --replay
  long unmatched = 0;

  size_t Backlog() const { return out.size() - written; }
};

// The unit's own texts in place of {{SN}}, {{FR}}, {{VERSION}} and {{N}}; any other {{...}}
// stays as it is.
std::string FillIn(const std::string& text, const Unit& u) {
  // Texts without a placeholder, the usual case, are returned without a scan.
  if (text.find("{{") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t open; (open = text.find("{{", at)) != std::string::npos;) {
    const size_t close = text.find("}}", open + 2);
    // An opening mark that is never closed is ordinary text; the rest is copied unchanged after
    // the loop.
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 2, close - open - 2);
    const std::string* value = name == "SN" ? &u.sn : name == "FR" ? &u.fr : name == "VERSION" ? &u.version
                             : name == "N" ? &u.number : nullptr;
    if (value) {
      out.append(text, at, open - at).append(*value);
      at = close + 2;
    } else {
      // Copies only the opening braces and searches on right behind them, so a placeholder further
      // inside is still found: for unit 0 of a default fleet {{x {{SN}} becomes {{x KS100000.
      out.append(text, at, open + 2 - at);
      at = open + 2;
    }
  }
  return out.append(text, at, std::string::npos);
}

// The units a LIST names (indexes and ranges, "3,7-9"), each below count.
std::vector<bool> ParseUnitList(const std::string& list, long count, const std::string& option) {
  const std::string bad = "bad unit list for " + option + " (indexes and ranges, as 3,7-9): " + list;
  // A trailing comma has to be caught here because getline does not yield an empty last item.
  // Empty items elsewhere reach index as empty text and fail there.
  if (list.empty() || list.back() == ',') Fail(bad);
  auto index = [&](const std::string& text) {
    char* end = nullptr;
    // The first character is checked because strtol alone would accept blanks and signs. When the
    // check fails end stays null, and the test for a negative n comes first so that it is not
    // followed.
    const long n = text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::strtol(text.c_str(), &end, 10);
    if (n < 0 || *end) Fail(bad);
    if (n >= count)
      Fail(option + ": unit " + text + " is beyond the fleet of " + std::to_string(count) +
           " (units count from 0)");
    return n;
  };
  std::vector<bool> in(static_cast<size_t>(count));
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    // Without a dash the item is a range of one unit. In 7-9 both ends are included; 9-7 is an
    // error, and so are a missing start or end.
    const size_t dash = item.find('-');
    const long first = index(item.substr(0, dash));
    const long last = dash == std::string::npos ? first : index(item.substr(dash + 1));
    if (last < first) Fail(bad);
    for (long i = first; i <= last; ++i) in[static_cast<size_t>(i)] = true;
  }
  return in;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  // A quote inside the field is doubled, as CSV requires: a"b becomes "a""b".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

// Runs all units in one thread over non-blocking sockets. The constructor works out each unit's
// texts and behaviour, Run opens the sockets, and Serve loops over one poll. Since nothing may
// block, answers are queued on a FleetLink and written as far as the socket takes them; a link
// that ends is only marked closed and leaves links_ at the end of the pass.
class Fleet {
 public:
  explicit Fleet(const Options& o) : o_(o) {
    if (!o.replyFile.empty()) replyText_ = ReadFile(o.replyFile);
    for (const auto& f : o.sendFiles) toSend_.push_back(ReadFile(f));
    if (!o.replayFile.empty()) {
      std::string error;
      if (!LoadReplayRecord(o.replayFile, false, &replay_, &error)) Fail("--replay " + o.replayFile + ": " + error);
    }
    const long count = o.fleet;
    const std::vector<bool> none(static_cast<size_t>(count));
    const std::vector<bool> mute = o.fleetMute.empty() ? none : ParseUnitList(o.fleetMute, count, "--fleet-mute");
    const std::vector<bool> down = o.fleetDown.empty() ? none : ParseUnitList(o.fleetDown, count, "--fleet-down");
    // An empty --reply file means the default answer, as for one device.
    std::vector<const std::string*> reply(static_cast<size_t>(count),
                                          o.reply && !replyText_.empty() ? &replyText_ : nullptr);
    // Goes through the lists in command line order and overwrites earlier entries, the general
    // --reply text included, so the last list naming a unit decides.
    for (const auto& [list, file] : o.fleetReply) {
      const std::vector<bool> in = ParseUnitList(list, count, "--fleet-reply");
      fleetReplies_.push_back(ReadFile(file));
      for (size_t i = 0; i < in.size(); ++i)
        if (in[i]) reply[i] = &fleetReplies_.back();
    }
    // Options holds 0001 by default, which suits a single device only; given tells whether the
    // user chose the text. With --sn AB unit 7 becomes AB100007.
    const std::string prefix = o.given.count("--sn") ? o.sn : "KS";
    const unsigned port = ntohs(o.address.sin_port);
    units_.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < units_.size(); ++i) {
      Unit& u = units_[i];
      u.index = i;
      u.address.sin_family = AF_INET;
      const uint32_t host = o.fleetPorts ? 0x7f000001u
                          : 0x7f000000u | static_cast<uint32_t>((1 + i / 250) << 8 | (1 + i % 250));
      u.address.sin_addr.s_addr = htonl(host);
      // With port 0 this is provisional: Bind puts in the number that the system picks.
      u.address.sin_port = htons(static_cast<uint16_t>(o.fleetPorts ? port + i : port));
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &u.address.sin_addr, text, sizeof text);
      u.host = text;
      u.sn = prefix + std::to_string(100000 + i);
      u.fr = o.fr;
      u.version = o.version;
      u.number = std::to_string(i);
      // The zero bytes are appended as characters and are part of the datagram's length, one after
      // each text, the last included.
      u.datagram = u.fr + '\0' + u.sn + '\0' + u.version + '\0';
      u.down = down[i];
      // Down wins over mute: a unit without a listener has no connections on which to be silent.
      u.mute = mute[i] && !u.down;
      u.reply = reply[i];
    }
  }

  // Binds, writes the table, listens and serves until --once, --replay-strict or --exit-after
  // ends it; returns the exit status.
  int Run() {
    // The order matters: the limit has to go up before sockets are opened, the table needs the
    // ports that Bind settles, and announcing starts only when the units listen, so that a console
    // which reacts at once can connect.
    RaiseDescriptorLimit();
    Bind();
    if (!o_.fleetCsv.empty()) WriteCsv();
    for (Unit& u : units_) {
      if (u.down) continue;
      // The listener must not block, because AcceptAll calls accept until nothing is left to take.
      if (listen(u.listener, 64) != 0 || !SetNonBlocking(u.listener))
        Fail("cannot listen on " + u.name + ": " + SocketError());
      listening_.push_back(u.index);
      std::printf("listening on %s\n", u.name.c_str());
    }
    // Output to a pipe is buffered; a program waiting for these lines would otherwise not see them
    // yet.
    std::fflush(stdout);
    if (o_.announce) OpenAnnouncers();
    return Serve();
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A connection with this much still to write is not read from until the console takes some,
  // as a single device blocked in its write does not read either.
  static constexpr size_t kMostBacklog = 1 << 20;

  // Each unit takes a listening socket and, on its own address, an announcing one, and each
  // connection one more: beyond the usual 1,024 descriptors for a few hundred units, so the soft
  // limit goes up to the hard one (poll has no limit of its own).
  void RaiseDescriptorLimit() {
#ifndef _WIN32
    // Two sockets for each unit and 64 descriptors for everything else: 100 units need 264.
    const rlim_t needed = static_cast<rlim_t>(2 * units_.size() + 64);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      // With an unlimited hard limit a finite number is requested. Even the largest fleet needs
      // only 127,564 descriptors, so that number is 1,048,576.
      raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(needed, 1 << 20) : limit.rlim_max;
      // A refused raise is no error yet; the check below decides on the limit that is then in
      // force.
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur < needed)
      Fail("--fleet " + std::to_string(units_.size()) + " needs " + std::to_string(needed) +
           " open files, and the limit is " + std::to_string(limit.rlim_cur) + " (ulimit -n)");
#endif
  }

  // Binds every unit that is not down. With plain --fleet and port 0, the first unit's port
  // (the system's choice) is every unit's; when another address has that port taken already,
  // all start again on a new one.
  void Bind() {
    // Kept apart from port, which changes during an attempt: 0 here means that the number is free
    // to choose and another attempt makes sense.
    const uint16_t requested = ntohs(o_.address.sin_port);
    uint16_t port = requested;
    for (int attempt = 0;; ++attempt) {
      port = requested;
      bool taken = false;
      for (Unit& u : units_) {
        if (!o_.fleetPorts) u.address.sin_port = htons(port);
        if (u.down) continue;
        u.listener = socket(AF_INET, SOCK_STREAM, 0);
        if (u.listener == kNoSocket) Fail("cannot open a socket: " + SocketError());
#ifndef _WIN32
        // As for one device: a restarted fleet binds again at once, past the old connections'
        // TIME_WAIT. Not on Windows, where the option would let a second program take a port
        // that the first one listens on.
        int one = 1;
        setsockopt(u.listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
#endif
        if (bind(u.listener, reinterpret_cast<const sockaddr*>(&u.address), sizeof u.address) != 0) {
          // Starts over only when the system chose the port and a later unit found it taken. A
          // port asked for by the user, or any other error, ends the program, as does the same
          // clash after 20 new starts.
          if (requested == 0 && port != 0 && AddressInUse() && attempt < 20) {
            taken = true;
            break;
          }
          Fail("cannot listen on " + u.host + ":" + std::to_string(ntohs(u.address.sin_port)) + ": " + SocketError());
        }
        // The first unit that is not down was bound to port 0; its number now goes to each unit
        // after it.
        if (port == 0) port = BoundPort(u.listener);
      }
      if (!taken) break;
      // Gives up the whole attempt, the socket whose bind just failed included, so that the next
      // one can begin with no listener open.
      for (Unit& u : units_) {
        if (u.listener != kNoSocket) CloseSocket(u.listener);
        u.listener = kNoSocket;
      }
    }
    // Every unit down: the port still comes from the system, so that the table has one.
    if (!o_.fleetPorts && port == 0) {
      // The first unit's address still carries port 0 here, so this bind makes the system choose.
      // The socket is closed again because no unit is going to listen.
      Socket probe = socket(AF_INET, SOCK_STREAM, 0);
      if (probe == kNoSocket ||
          bind(probe, reinterpret_cast<const sockaddr*>(&units_[0].address), sizeof units_[0].address) != 0)
        Fail("cannot find a free port: " + SocketError());
      port = BoundPort(probe);
      CloseSocket(probe);
    }
    // Only now is the port final. Units handled before it was known, the first one among them,
    // still carry 0 in their address and get the number here, before the names and the table use
    // it.
    for (Unit& u : units_) {
      if (!o_.fleetPorts) u.address.sin_port = htons(port);
      u.name = u.host + ":" + std::to_string(ntohs(u.address.sin_port));
    }
  }

  static uint16_t BoundPort(Socket s) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
  }

  void WriteCsv() {
    FILE* f = OpenUtf8(o_.fleetCsv, "wb");
    if (!f) Fail("cannot write " + o_.fleetCsv);
    std::string table = "address,port,sn,fr,version\n";
    for (const Unit& u : units_)
      table += u.host + ',' + std::to_string(ntohs(u.address.sin_port)) + ',' + CsvField(u.sn) + ',' +
               CsvField(u.fr) + ',' + CsvField(u.version) + '\n';
    // fclose writes out what is still buffered and can fail when fwrite did not, so both results
    // count. It comes first in the condition below so that the file is closed either way.
    const bool written = std::fwrite(table.data(), 1, table.size(), f) == table.size();
    if (std::fclose(f) != 0 || !written) Fail("cannot write " + o_.fleetCsv);
  }

  // One socket per unit bound to its address, so that each announcement comes from its unit;
  // with --fleet-ports all share one on 127.0.0.1.
  void OpenAnnouncers() {
    Socket shared = kNoSocket;
    for (Unit& u : units_) {
      if (o_.fleetPorts && shared != kNoSocket) {
        u.announcer = shared;
        continue;
      }
      // A copy with port 0: the system picks the source port of the announcements, and the unit
      // keeps its listening port in its address.
      sockaddr_in from = u.address;
      from.sin_port = 0;
      u.announcer = socket(AF_INET, SOCK_DGRAM, 0);
      if (u.announcer == kNoSocket || bind(u.announcer, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
        Fail("cannot announce from " + u.host + ": " + SocketError());
      shared = u.announcer;
    }
  }

  // Every unit's announcement, down and mute ones too. A failed one does not end the fleet
  // (the console may not be listening yet); each round with failures says so once.
  void AnnounceAll() {
    // Counts the failures of this round. The increment inside the condition below is 0 only for
    // the first one, so the message shows the first error and not the last.
    size_t failed = 0;
    std::string error;
    for (const Unit& u : units_) {
      if (sendto(u.announcer, u.datagram.data(), static_cast<int>(u.datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&o_.announceTo), sizeof o_.announceTo) < 0 &&
          !failed++)
        error = SocketError();
    }
    // Counts rounds, not datagrams, and also those in which sends failed.
    ++rounds_;
    if (failed)
      std::fprintf(stderr, "korrin-device: %zu of %zu announcements failed: %s\n", failed, units_.size(),
                   error.c_str());
    if (!o_.quiet) std::printf("announced %ld\n", rounds_);
  }

  // The loop: announcements when due, then one wait on every listening socket and connection.
  int Serve() {
    const auto every = std::chrono::milliseconds(o_.announceEveryMs);
    // The first round is due at once, in the first pass of the loop.
    Clock::time_point nextRound = Clock::now();
    std::vector<PollEntry> entries;
    for (;;) {
      int timeout = -1;
      if (o_.announce) {
        const Clock::time_point now = Clock::now();
        if (now >= nextRound) {
          AnnounceAll();
          // Keeps the beat and does not make up for missed rounds. With a pause of 1000 ms, a
          // round due at 3000 and sent at 3200 is followed by one at 4000; if it is sent only at
          // 5500, the next is due at 5500 and the beat goes on from there.
          nextRound = std::max(nextRound + every, now);
        }
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(nextRound - Clock::now()).count());
        // poll takes a negative time as no limit, which is what the -1 above means without
        // --announce; a round already overdue has to give 0 instead.
        if (timeout < 0) timeout = 0;
      }
      std::fflush(stdout);
      entries.clear();
      // Listeners come first, in the order of listening_, then the connections in the order of
      // links_. The loops after the wait find their entries by these positions.
      for (size_t index : listening_) entries.push_back(Entry(units_[index].listener, POLLIN));
      for (const auto& link : links_) {
        short events = 0;
        // After the console has closed its side the socket stays readable for good, so asking for
        // POLLIN again would make each wait return at once.
        if (!link->ending && link->Backlog() < kMostBacklog) events |= POLLIN;
        // Asked for only with something to write, since an idle connection is nearly always
        // writable and the loop would spin.
        if (link->Backlog()) events |= POLLOUT;
        entries.push_back(Entry(link->fd, events));
      }
      const size_t linkCount = links_.size();  // those accepted in this pass wait for the next
      if (PollWait(entries.data(), entries.size(), timeout) < 0) {
        if (Interrupted()) continue;
        Fail("poll failed: " + SocketError());
      }
      for (size_t k = 0; k < listening_.size(); ++k)
        if (entries[k].revents) AcceptAll(units_[listening_[k]]);
      for (size_t k = 0; k < linkCount; ++k) {
        const short revents = entries[listening_.size() + k].revents;
        FleetLink& link = *links_[k];
        if (!revents || link.closed) continue;
        // POLLHUP and POLLERR are reported without being asked for, even while reading is held
        // back; the read then finds out what happened.
        if (!link.ending && (revents & (POLLIN | POLLHUP | POLLERR))) Read(link);
        // Answers that the read has just queued are tried right away instead of after another
        // wait. What does not fit goes out on a later POLLOUT.
        if (!link.closed && link.Backlog()) Flush(link);
        // The console may close its side and still wait for answers, so the connection is closed
        // only when they are written.
        if (!link.closed && link.ending && !link.Backlog()) Close(link);
      }
      // The connections that ended leave the loop; one of them may end the program.
      for (const auto& link : links_) {
        if (!link->closed) continue;
        // Comes before --once, so that a connection ending both ways gives status 1.
        if (o_.replayStrict && link->unmatched) {
          std::fprintf(stderr, "korrin-device: --replay-strict: %ld request(s) of the connection had no match\n",
                       link->unmatched);
          std::fflush(stdout);
          return 1;
        }
        if (o_.once) {
          std::fflush(stdout);
          return 0;
        }
      }
      links_.erase(std::remove_if(links_.begin(), links_.end(), [](const auto& l) { return l->closed; }),
                   links_.end());
    }
  }

  static PollEntry Entry(Socket s, short events) {
    PollEntry e{};
    e.fd = s;
    e.events = events;
    return e;
  }

  // Takes every connection that waits on the unit's socket, and sends what goes first on each.
  void AcceptAll(const Unit& u) {
    for (;;) {
      Socket s = accept(u.listener, nullptr, nullptr);
      if (s == kNoSocket) {
        if (Interrupted()) continue;
        // WouldBlock is the normal way out: the queue is empty. Another error is reported, and the
        // fleet goes on with its other units.
        if (!WouldBlock()) std::fprintf(stderr, "korrin-device: %s: accept failed: %s\n", u.name.c_str(), SocketError().c_str());
        return;
      }
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      // On Linux the accepted socket does not inherit this mode from the listener, and a single
      // blocking call would stop all units.
      SetNonBlocking(s);
      auto link = std::make_unique<FleetLink>();
      link->fd = s;
      link->unit = u.index;
      if (!o_.quiet) std::printf("%s: console connected\n", u.name.c_str());
      // A mute unit gets neither a queue nor a matcher; its connection is only read.
      if (!u.mute) {
        for (const std::string& text : toSend_) Queue(*link, FillIn(text, u));
        for (long i = 0; i < o_.burst; ++i) Queue(*link, MakeDocument(i, o_.docSize));
        if (!o_.replayFile.empty() && !u.reply) {
          link->matcher = std::make_unique<ReplayMatcher>(replay_);
          // Recorded documents go out as they were recorded, without FillIn.
          for (const ReplayDocument& d : replay_.greeting) Queue(*link, d.text);
        }
        Flush(*link);
      }
      // Added even if Flush has just closed it: Serve looks at closed links at the end of the
      // pass, where --once and --replay-strict take effect.
      links_.push_back(std::move(link));
    }
  }

  // Reads what the connection has and answers each whole message in it.
  void Read(FleetLink& link) {
    // One read for each pass gives each connection its turn; what remains in the socket is
    // reported by the next poll.
    const auto n = recv(link.fd, buffer_, static_cast<int>(sizeof buffer_), 0);
    if (n < 0 && (Interrupted() || WouldBlock())) return;
    if (n < 0) return Close(link);
    if (n == 0) {
      link.ending = true;
      return;
    }
    const Unit& u = units_[link.unit];
    // Only the new bytes are searched. With AB held back and C, zero, D, zero, E arriving, the
    // search starts at 2 and finds the zeros at 3 and 5, which gives ABC and D. All that is
    // handled is then erased in one step, and E stays.
    size_t look = link.in.size();  // what came before holds no zero byte
    link.in.append(buffer_, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t zero; (zero = link.in.find('\0', look)) != std::string::npos; start = look = zero + 1) {
      const std::string message = link.in.substr(start, zero - start);
      if (!o_.quiet) std::printf("%s: received %zu bytes\n", u.name.c_str(), message.size() + 1);
      Answer(link, u, message);
    }
    link.in.erase(0, start);
  }

  // The order decides who answers: a mute unit stays silent whatever else is set, a unit's own
  // file goes before a replay, and a replay before the default answer. So --no-reply silences only
  // the default answer, not a file from --fleet-reply. Nothing is written here; the answers wait
  // in the link for Flush.
  void Answer(FleetLink& link, const Unit& u, const std::string& message) {
    if (u.mute) return;
    if (u.reply) return Queue(link, FillIn(*u.reply, u));
    if (link.matcher) {
      const ReplayRequest* recorded = link.matcher->Match(message);
      if (!recorded) {
        ++link.unmatched;
        std::fprintf(stderr, "korrin-device: %s: no recorded request matches %s (%zu bytes): not answered\n",
                     u.name.c_str(), RootElement(message).c_str(), message.size());
        return;
      }
      for (const ReplayDocument& d : recorded->answers) Queue(link, d.text);
      return;
    }
    if (o_.reply) Queue(link, MakeReply(message));
  }

  // One message to write: its text and one zero byte.
  static void Queue(FleetLink& link, const std::string& text) {
    link.out += text;
    // A text that already ends with a zero byte gets no second one, which the console would take
    // for an empty message.
    if (text.empty() || text.back() != '\0') link.out.push_back('\0');
  }

  // Writes what the connection takes without waiting.
  void Flush(FleetLink& link) {
    while (link.Backlog()) {
      // The length goes to send as an int; 1 GiB is well within its range.
      const size_t chunk = std::min<size_t>(link.Backlog(), 1 << 30);
      const auto n = send(link.fd, link.out.data() + link.written, static_cast<int>(chunk), kNoSignal);
      if (n < 0 && Interrupted()) continue;
      // The socket's buffer is full. The rest stays queued, and the backlog makes Serve ask for
      // POLLOUT.
      if (n < 0 && WouldBlock()) break;
      if (n <= 0) return Close(link);
      link.written += static_cast<size_t>(n);
    }
    if (!link.Backlog()) {
      link.out.clear();
      link.written = 0;
    } else if (link.written > kMostBacklog) {
      link.out.erase(0, link.written);
      link.written = 0;
    }
  }

  // Releases the socket but leaves the link in links_, so references held by the callers stay
  // valid until Serve removes it. Callers check closed afterwards, since the descriptor may be
  // given to a new connection.
  void Close(FleetLink& link) {
    CloseSocket(link.fd);
    link.closed = true;
    if (!o_.quiet) std::printf("%s: connection ended\n", units_[link.unit].name.c_str());
  }

  const Options& o_;
  std::string replyText_;
  std::deque<std::string> fleetReplies_;  // a deque: the units point into it as it grows
  std::vector<std::string> toSend_;
  ReplayRecord replay_;
  std::vector<Unit> units_;
  std::vector<size_t> listening_;  // the units that are not down
  std::vector<std::unique_ptr<FleetLink>> links_;
  long rounds_ = 0;
  // One buffer serves all connections: the loop has one thread, and Read copies the bytes into the
  // link before anything else reads.
  char buffer_[65536];
};

}  // namespace

// Sends the announcements: once, or every everyMs until count (0: without end).
int Announce(const Options& o) {
  Socket s = socket(AF_INET, SOCK_DGRAM, 0);
  if (o.haveFrom && bind(s, reinterpret_cast<const sockaddr*>(&o.from), sizeof o.from) != 0)
    Fail("cannot send from that address: " + SocketError());
  // The same layout as a fleet unit's announcement: three texts, each followed by a zero byte that
  // counts in the length.
  std::string datagram = o.fr + '\0' + o.sn + '\0' + o.version + '\0';
  for (long sent = 0;;) {
    if (sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&o.announceTo), sizeof o.announceTo) < 0)
      Fail("sendto failed: " + SocketError());
    ++sent;
    if (!o.quiet) std::printf("announced %ld\n", sent);
    std::fflush(stdout);
    // Without --every one announcement is enough, whatever --count says. The test comes before the
    // sleep, so the program does not wait after the last one.
    if (!o.everyMs || (o.count && sent >= o.count)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(o.everyMs));
  }
  CloseSocket(s);
  return 0;
}

int main(int argc, char** argv) {
  // Paths on the command line are UTF-8 throughout, on Windows too.
  std::vector<std::string> arguments = ProgramArguments(argc, argv);
  std::vector<char*> pointers = ArgumentPointers(arguments);
  Options o = Parse(static_cast<int>(arguments.size()), pointers.data());
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fail("Winsock 2.2 is not available");
#else
  // OpenSSL does its own socket writes, which kNoSignal does not reach. With the signal ignored, a
  // connection broken by the console shows up as a failed write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (o.announce && !o.fleet) return Announce(o);
  if (o.exitAfterMs >= 0) {
    // Runs on a thread of its own because the main one may be blocked in accept, a read or poll
    // when the time is up.
    std::thread([ms = o.exitAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Ends the process without running destructors, as the main thread may still be using those
      // objects. Buffered output is not sure to be written, which is why the code flushes stdout
      // as it goes.
      std::_Exit(0);
    }).detach();
  }
  if (o.fleet) {
    Fleet fleet(o);
    return fleet.Run();
  }
  Device device(o);
  // A null context means plain TCP, and the lambda below goes by it.
  SSL_CTX* ctx = o.tls ? MakeContext(o) : nullptr;
  // Runs one connection: the handshake when TLS is on, then the device's part.
  auto serve = [&](Socket s) {
    Link link{s, nullptr};
    if (ctx) {
      link.ssl = SSL_new(ctx);
      SSL_set_fd(link.ssl, static_cast<int>(s));
      // The side that listens on TCP is also the TLS server. A failed handshake ends this
      // connection only; a listening device then waits for the next one, unless --once is set.
      if ((o.listen ? SSL_accept(link.ssl) : SSL_connect(link.ssl)) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        std::fprintf(stderr, "korrin-device: TLS handshake failed: %s\n", reason);
        SSL_free(link.ssl);
        CloseSocket(s);
        return;
      }
      if (!o.quiet) std::printf("TLS %s\n", SSL_get_version(link.ssl));
      std::fflush(stdout);
    }
    device.Serve(link);
    if (link.ssl) {
      // Tells the console that the end is intended, so that it sees an orderly close and not a cut
      // connection. It does not wait for the console's own notice.
      SSL_shutdown(link.ssl);
      SSL_free(link.ssl);
    }
    CloseSocket(s);
  };
  // With --replay-strict, a connection in which a request had no match ends the program.
  auto strictEnd = [&] {
    // Looks at the count of the connection just served, so it is called after serve and before the
    // next one resets the count.
    if (!o.replayStrict || !device.Unmatched()) return false;
    std::fprintf(stderr, "korrin-device: --replay-strict: %ld request(s) of the connection had no match\n",
                 device.Unmatched());
    return true;
  };
  char text[INET_ADDRSTRLEN];
  if (!o.listen) {
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&o.address), sizeof o.address) != 0)
      Fail("connect failed: " + SocketError());
    if (!o.quiet) std::printf("connected\n");
    std::fflush(stdout);
    serve(s);
    return strictEnd() ? 1 : 0;
  }
  Socket l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  // Connections are served one after the other; a few more can wait in the system's queue
  // meanwhile.
  if (bind(l, reinterpret_cast<sockaddr*>(&o.address), sizeof o.address) != 0 || listen(l, 4) != 0)
    Fail("cannot listen: " + SocketError());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 only the system knows the number, so the address printed is the one really bound.
  // The line appears with --quiet too.
  getsockname(l, reinterpret_cast<sockaddr*>(&bound), &length);
  inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  std::printf("listening on %s:%u\n", text, static_cast<unsigned>(ntohs(bound.sin_port)));
  std::fflush(stdout);
  for (;;) {
    Socket s = accept(l, nullptr, nullptr);
#ifdef _WIN32
    if (s == INVALID_SOCKET) Fail("accept failed: " + SocketError());
#else
    if (s < 0) {
      if (errno == EINTR) continue;
      Fail("accept failed: " + SocketError());
    }
#endif
    if (!o.quiet) std::printf("console connected\n");
    std::fflush(stdout);
    serve(s);
    if (!o.quiet) std::printf("connection ended\n");
    std::fflush(stdout);
    // Checked before --once, so that a request without a match gives status 1 even if the program
    // was to end here anyway.
    if (strictEnd()) return 1;
    if (o.once) return 0;
  }
}
