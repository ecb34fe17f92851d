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
#include <netinet/tcp.h>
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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The few places where Winsock and POSIX sockets differ.
#ifdef _WIN32
using Socket = SOCKET;
const int kNoSignal = 0;  // Winsock raises no signal on a broken connection
void CloseSocket(Socket s) { closesocket(s); }
bool Interrupted() { return false; }
std::string SocketError() { return "Winsock error " + std::to_string(WSAGetLastError()); }
#else
using Socket = int;
const int kNoSignal = MSG_NOSIGNAL;
void CloseSocket(Socket s) { close(s); }
bool Interrupted() { return errno == EINTR; }
std::string SocketError() { return std::strerror(errno); }
#endif

const char kUsage[] =
    "Usage: korrin-device (--listen ADDR:PORT | --connect ADDR:PORT) [options]\n"
    "  or:  korrin-device --announce ADDR:PORT [--from ADDR] [--fr TEXT] [--sn TEXT] [options]\n"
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
    "Exit status: 0 when it ends (--once, --exit-after, or a --connect connection that ended),\n"
    "1 when a request had no match with --replay-strict, 2 when it cannot start (a wrong\n"
    "option, a file it cannot read, a record that does not parse, an address it cannot use).\n";

struct Options {
  bool listen = false;
  sockaddr_in address{};
  std::string replyFile;
  bool reply = true;
  bool noReply = false;
  std::string replayFile;
  bool replayStrict = false;
  bool replayTiming = false;
  std::vector<std::string> sendFiles;
  long burst = 0;
  long docSize = 1024;
  long intervalMs = 0;
  std::vector<size_t> split;
  long splitDelayMs = 20;
  std::string logFile;
  bool tls = false;
  std::string cert, key, ca;
  int tlsVersion = 0;
  bool once = false;
  bool announce = false;
  sockaddr_in from{};
  bool haveFrom = false;
  std::string fr = "KF-1", sn = "0001", version = "1.0";
  long everyMs = 0;
  long count = 0;
  long exitAfterMs = -1;
  bool quiet = false;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "korrin-device: %s\n", message.c_str());
  std::exit(2);
}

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
  if (!*text || *end || n < 0) Fail(std::string("bad number for ") + option + ": " + text);
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Options Parse(int argc, char** argv) {
  Options o;
  bool haveAddress = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
      o.tlsVersion = v == "1.0" ? TLS1_VERSION : v == "1.1" ? TLS1_1_VERSION : v == "1.2" ? TLS1_2_VERSION
                   : v == "1.3" ? TLS1_3_VERSION : -1;
      if (o.tlsVersion < 0) Fail("--tls-version takes 1.0, 1.1, 1.2 or 1.3");
    } else if (a == "--announce") {
      o.announce = true;
      if (!ParseAddress(value(), &o.address)) Fail("bad address for --announce (ADDR:PORT)");
      haveAddress = true;
    } else if (a == "--from") {
      std::string v = value();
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
    } else {
      Fail("unknown option " + a + " (see --help)");
    }
  }
  if (!haveAddress) Fail("give --listen, --connect or --announce (see --help)");
  if (o.replayFile.empty() && (o.replayStrict || o.replayTiming))
    Fail(std::string(o.replayStrict ? "--replay-strict" : "--replay-timing") + " goes with --replay");
  if (!o.replayFile.empty() && (!o.replyFile.empty() || o.noReply))
    Fail(std::string("--replay does not go with ") + (o.noReply ? "--no-reply" : "--reply"));
  return o;
}

// A generated document of exactly size bytes with its zero byte, numbered.
std::string MakeDocument(long number, long size) {
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RESPONSE><SEQ>" +
                     std::to_string(number) + "</SEQ><DATA>";
  std::string tail = "</DATA></RESPONSE>";
  long fill = size - 1 - static_cast<long>(head.size() + tail.size());
  return head + std::string(static_cast<size_t>(fill > 0 ? fill : 0), 'x') + tail;
}

// The default answer: a small document that tells what arrived.
std::string MakeReply(const std::string& request) {
  std::string root = "?";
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
  Socket fd;
  SSL* ssl = nullptr;

  ssize_t Read(char* buffer, size_t size) {
    if (!ssl) return recv(fd, buffer, static_cast<int>(size), 0);
    int n = SSL_read(ssl, buffer, static_cast<int>(size));
    return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  ssize_t Write(const char* data, size_t size) {
    if (!ssl) return send(fd, data, static_cast<int>(size), kNoSignal);
    int n = SSL_write(ssl, data, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
};

SSL_CTX* MakeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(o.listen ? TLS_server_method() : TLS_client_method());
  // Old versions are the engineer's choice here, as on the console.
  SSL_CTX_set_security_level(ctx, 0);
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
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

class Device {
 public:
  explicit Device(const Options& o) : o_(o) {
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
    if (!text.empty() && text.back() == '\0') text.pop_back();
    text.push_back('\0');
    if (o_.split.empty()) return WriteAll(s, text.data(), text.size());
    size_t at = 0, piece = 0;
    while (at < text.size()) {
      size_t n = std::min(o_.split[piece++ % o_.split.size()], text.size() - at);
      if (!WriteAll(s, text.data() + at, n)) return false;
      at += n;
      if (at < text.size() && o_.splitDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.splitDelayMs));
    }
    return true;
  }

  // Serves one connection until it ends.
  void Serve(Link& s) {
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    for (const auto& text : toSend_) {
      if (!SendMessage(s, text)) return;
      Pause();
    }
    for (long i = 0; i < o_.burst; ++i) {
      if (!SendMessage(s, MakeDocument(i, o_.docSize))) return;
      Pause();
    }
    const bool replaying = !o_.replayFile.empty();
    ReplayMatcher matcher(replay_);
    unmatched_ = 0;
    timed_.clear();
    lastDue_ = Clock::now();
    if (replaying && !Answer(s, replay_.greeting)) return;
    std::string pending;
    char buffer[65536];
    for (;;) {
      // Timed answers go when they are due; until then the device reads on, so that it sees
      // further requests, logs them and notices the connection's end while it waits.
      if (!SendDue(s)) return;
      if (!timed_.empty() && !ReadableBefore(s, timed_.front().at)) continue;
      ssize_t n = s.Read(buffer, sizeof buffer);
      if (n < 0 && !s.ssl && Interrupted()) continue;
      if (n <= 0) return;
      if (log_) {
        std::fwrite(buffer, 1, static_cast<size_t>(n), log_);
        std::fflush(log_);
      }
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t zero; (zero = pending.find('\0')) != std::string::npos;) {
        std::string message = pending.substr(0, zero);
        pending.erase(0, zero + 1);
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
          continue;
        }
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
    const std::string* text;
  };

  // Sends recorded documents: at once, or with --replay-timing queued each at its recorded
  // delay after the one before, and never before the documents queued earlier.
  bool Answer(Link& s, const std::vector<ReplayDocument>& documents) {
    if (!o_.replayTiming) {
      for (const ReplayDocument& d : documents)
        if (!SendMessage(s, d.text)) return false;
      return true;
    }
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
    while (!timed_.empty() && timed_.front().at <= Clock::now()) {
      if (!SendMessage(s, *timed_.front().text)) return false;
      timed_.pop_front();
    }
    return true;
  }

  // Waits until the connection has something to read or the time comes; true when it has.
  static bool ReadableBefore(Link& s, Clock::time_point until) {
    if (s.ssl && SSL_has_pending(s.ssl)) return true;  // already taken off the socket
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    timeval wait{};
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

}  // namespace

// Sends the announcements: once, or every everyMs until count (0: without end).
int Announce(const Options& o) {
  Socket s = socket(AF_INET, SOCK_DGRAM, 0);
  if (o.haveFrom && bind(s, reinterpret_cast<const sockaddr*>(&o.from), sizeof o.from) != 0)
    Fail("cannot send from that address: " + SocketError());
  std::string datagram = o.fr + '\0' + o.sn + '\0' + o.version + '\0';
  for (long sent = 0;;) {
    if (sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
               reinterpret_cast<const sockaddr*>(&o.address), sizeof o.address) < 0)
      Fail("sendto failed: " + SocketError());
    ++sent;
    if (!o.quiet) std::printf("announced %ld\n", sent);
    std::fflush(stdout);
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
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (o.announce) return Announce(o);
  if (o.exitAfterMs >= 0) {
    std::thread([ms = o.exitAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }).detach();
  }
  Device device(o);
  SSL_CTX* ctx = o.tls ? MakeContext(o) : nullptr;
  // Runs one connection: the handshake when TLS is on, then the device's part.
  auto serve = [&](Socket s) {
    Link link{s, nullptr};
    if (ctx) {
      link.ssl = SSL_new(ctx);
      SSL_set_fd(link.ssl, static_cast<int>(s));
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
      SSL_shutdown(link.ssl);
      SSL_free(link.ssl);
    }
    CloseSocket(s);
  };
  // With --replay-strict, a connection in which a request had no match ends the program.
  auto strictEnd = [&] {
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
  if (bind(l, reinterpret_cast<sockaddr*>(&o.address), sizeof o.address) != 0 || listen(l, 4) != 0)
    Fail("cannot listen: " + SocketError());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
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
    if (strictEnd()) return 1;
    if (o.once) return 0;
  }
}
