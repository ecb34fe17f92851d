// platform_check.cpp -- checks of the Win32 backends that the journeys reach only in part: the
// socket layer (cut and empty datagrams, refused connects, ports in use, the wait on sockets and
// the stop event, room to send coming back), texts in code page 1251, files with long and
// Cyrillic paths, settings that are not 32-bit numbers, threads and events. Runs under Wine:
// korrin-platform-check.exe FOLDER, with FOLDER a scratch folder. Exit code 0 when all pass.
#include "platform/win32/win32.h"

#include <atomic>
#include <cwchar>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/settings.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/trace.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what, const std::string& detail = {}) {
  std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

uint16_t LocalPort(Socket s) {
  sockaddr_in a{};
  int n = sizeof a;
  getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

constexpr uint32_t kLoopback = 0x7F000001;

void Texts() {
  const std::string ready = "\xC3\xEE\xF2\xEE\xE2\xEE";  // "Готово" in code page 1251
  Check(win32::FromCp1251(ready) == L"\u0413\u043E\u0442\u043E\u0432\u043E", "code page 1251 to UTF-16");
  Check(win32::ToCp1251(L"\u0413\u043E\u0442\u043E\u0432\u043E \u20AC") == ready + " \x88",
        "UTF-16 to code page 1251");
  Check(win32::ToCp1251(L"a\u65E5b") == "a?b", "a character outside the code page becomes '?'");
  // No look-alikes: the code page has no "\u00E9", "\u0100" or "\u221E", so each is a '?'.
  Check(win32::ToCp1251(L"\u00E9\u0100\u221E") == "???", "no best-fit character for one outside the code page",
        win32::ToCp1251(L"\u00E9\u0100\u221E"));
  Check(win32::ToUtf8(win32::FromUtf8("\xD0\x93/\xE6\x97\xA5")) == "\xD0\x93/\xE6\x97\xA5", "UTF-8 round trip");

  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {{"C:\\dir\\file.xml", "file.xml"}, {"/tmp/a/b.xml", "b.xml"},
                        {"C:\\dir/sub\\x.pem", "x.pem"}, {"name", "name"}, {"C:\\dir\\", ""}};
  for (const Case& c : cases)
    Check(std::strcmp(PathFileName(c.path), c.name) == 0, "the file name in a path", c.path);
}

void Files(const std::string& folder) {
  // Folders with Cyrillic names, deep enough that the path passes the classic limit of 260.
  std::string path = folder;
  const std::string part = "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0-" + std::string(40, 'd');  // "Папка-ddd..."
  while (path.size() < 400) {
    path += "\\" + part;
    CreateDirectoryW(win32::WidePath(path).c_str(), nullptr);
  }
  const std::string file = path + "\\\xD0\xB7\xD0\xB0\xD0\xBF\xD1\x80\xD0\xBE\xD1\x81.xml";  // "запрос.xml"
  const std::string data = "<?xml version=\"1.0\"?><REQUEST/>";
  int error = 0;
  FileHandle out = OpenForWriting(file, &error);
  Check(out != kNoFile, "a file is created under a long Cyrillic path", out == kNoFile ? std::to_string(error) : "");
  if (out == kNoFile) return;
  Check(FileWriteAll(out, data.data(), data.size()), "the file is written");
  Check(FileClose(out), "the written file closes");

  FileHandle in = OpenRegularForReading(file, &error);
  Check(in != kNoFile, "the file opens for reading", in == kNoFile ? std::to_string(error) : "");
  if (in == kNoFile) return;
  uint64_t size = 0;
  const bool sized = FileSize(in, &size);
  Check(sized && size == data.size(), "its size", std::to_string(size));
  // Another reader may share it, a writer may not.
  HANDLE reader = CreateFileW(win32::WidePath(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  Check(reader != INVALID_HANDLE_VALUE, "another reader shares the open file");
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  std::string back(data.size(), '\0');
  Check(FileReadExactly(in, back.data(), back.size(), &error) && back == data, "the bytes read back");
  char more;
  Check(!FileReadExactly(in, &more, 1, &error) && error == 0, "a read past the end is short, code 0");
  FileClose(in);

  const bool folderRefused = OpenRegularForReading(path, &error) == kNoFile;
  Check(folderRefused && error == ERROR_ACCESS_DENIED, "a folder is refused", std::to_string(error));
  const bool missingRefused = OpenRegularForReading(path + "\\missing.xml", &error) == kNoFile;
  Check(missingRefused && error == ERROR_FILE_NOT_FOUND, "a missing file is refused with the system's code",
        std::to_string(error));
  Check(OpenRegularForReading("\\\\.\\pipe\\korrin-none", &error) == kNoFile, "a pipe is not taken");
}

// Save's replacement under the long Cyrillic path: the file takes the new bytes whole, and where
// the replacement fails (a read-only file, a folder that does not exist) the old file stays as it
// was and no temporary file is left beside it.
void Replacements(const std::string& folder) {
  std::string path = folder;
  const std::string part = "\xD0\x9E\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82-" + std::string(40, 'r');  // "Ответ-rrr..."
  while (path.size() < 400) {
    path += "\\" + part;
    CreateDirectoryW(win32::WidePath(path).c_str(), nullptr);
  }
  const std::string file = path + "\\\xD0\xBE\xD1\x82\xD0\xB2\xD0\xB5\xD1\x82.xml";  // "ответ.xml"
  auto contents = [&file] {
    std::string bytes;
    int error = 0;
    FileHandle in = OpenRegularForReading(file, &error);
    uint64_t size = 0;
    if (in != kNoFile && FileSize(in, &size)) {
      bytes.resize(size);
      if (!FileReadExactly(in, bytes.data(), bytes.size(), &error)) bytes = "<unreadable>";
    }
    FileClose(in);
    return bytes;
  };
  auto entries = [&path] {
    int n = 0;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(win32::WidePath(path + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return -1;
    do {
      if (std::wcscmp(found.cFileName, L".") && std::wcscmp(found.cFileName, L"..")) ++n;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
  };
  int error = 0;
  const std::string first = "<OLD/>" + std::string(20000, 'o');
  Check(FileReplaceWhole(file, first.data(), first.size(), &error) == ReplaceOutcome::Replaced &&
            contents() == first, "a new file is made whole under a long Cyrillic path", std::to_string(error));
  const std::string second = "<NEW/>";
  Check(FileReplaceWhole(file, second.data(), second.size(), &error) == ReplaceOutcome::Replaced &&
            contents() == second, "an existing file is replaced", std::to_string(error));
  SetFileAttributesW(win32::WidePath(file).c_str(), FILE_ATTRIBUTE_READONLY);
  Check(FileReplaceWhole(file, first.data(), first.size(), &error) == ReplaceOutcome::CannotCreate &&
            error == ERROR_ACCESS_DENIED && contents() == second,
        "a read-only file is refused and stays", std::to_string(error));
  SetFileAttributesW(win32::WidePath(file).c_str(), FILE_ATTRIBUTE_NORMAL);
  Check(FileReplaceWhole(path + "\\missing\\x.xml", first.data(), first.size(), &error) ==
            ReplaceOutcome::CannotCreate, "a folder that does not exist is refused", std::to_string(error));
  Check(FileReplaceWhole(path, first.data(), first.size(), &error) == ReplaceOutcome::CannotCreate,
        "a folder is not replaced", std::to_string(error));
  Check(entries() == 1, "no temporary file is left beside it", std::to_string(entries()));
}

// Standard error on a pipe that nobody reads: tracing goes on without waiting; once the pipe is
// read, the lines come whole and in order, and "trace: N lines dropped" stands where N are missing.
void TraceWithoutReader() {
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 4096)) {
    Check(false, "a pipe for standard error");
    return;
  }
  HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  constexpr int kLines = 20000;
  const std::string padding(100, 'p');
  std::atomic<bool> flooded{false};
  std::thread tracer([&] {
    for (int i = 0; i < kLines; ++i) {
      char line[160];
      const int n = std::snprintf(line, sizeof line, "line %06d %s\r\n", i, padding.c_str());
      TraceLine(line, static_cast<size_t>(n));
    }
    flooded = true;
  });
  const ULONGLONG until = GetTickCount64() + 5000;
  while (!flooded && GetTickCount64() < until) Sleep(5);
  const bool withoutWaiting = flooded;
  std::string read;
  std::thread reader([&] {
    char chunk[65536];
    DWORD n = 0;
    while (ReadFile(readEnd, chunk, sizeof chunk, &n, nullptr) && n > 0) read.append(chunk, n);
  });
  tracer.join();
  const bool flushed = TraceFlush(5000);
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(writeEnd);  // the reader sees the end
  reader.join();
  CloseHandle(readEnd);
  Check(withoutWaiting, "tracing does not wait for standard error's reader");
  Check(flushed, "the queued lines are written once the pipe is read");
  int expected = 0, written = 0;
  long long dropped = 0;
  bool whole = true;
  for (size_t at = 0; at < read.size();) {
    const size_t end = read.find("\r\n", at);
    if (end == std::string::npos) {
      whole = false;
      break;
    }
    const std::string line = read.substr(at, end - at);
    at = end + 2;
    long long missing = 0;
    int index = -1;
    char pad[128];
    if (std::sscanf(line.c_str(), "trace: %lld lines dropped", &missing) == 1 && missing > 0) {
      expected += static_cast<int>(missing);
      dropped += missing;
    } else if (std::sscanf(line.c_str(), "line %d %127s", &index, pad) == 2 && pad == padding &&
               index == expected) {
      ++expected;
      ++written;
    } else {
      whole = false;
      break;
    }
  }
  Check(whole && expected == kLines, "the lines are whole, in order, and the dropped ones counted",
        std::to_string(written) + " written, " + std::to_string(dropped) + " dropped");
  Check(dropped > 0 && written > 1000, "some lines were dropped, the queue's were kept",
        std::to_string(written) + " written, " + std::to_string(dropped) + " dropped");
}

void Settings() {
  uint32_t value = 0;
  Check(SettingsWrite("IpPort", 4711) && SettingsRead("IpPort", &value) && value == 4711,
        "a setting is stored and read back");
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quarnexa\\KorrinTest", 0, KEY_ALL_ACCESS, &key) ==
      ERROR_SUCCESS) {
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RegSetValueExW(key, L"IpPort", 0, REG_BINARY, eight, sizeof eight);
    Check(!SettingsRead("IpPort", &value), "a value of eight bytes reads as missing");
    RegSetValueExW(key, L"IpPort", 0, REG_BINARY, eight, 2);
    Check(!SettingsRead("IpPort", &value), "a value of two bytes reads as missing");
    const wchar_t seven[] = L"7";  // four bytes with its terminator, as many as a number's
    RegSetValueExW(key, L"IpPort", 0, REG_SZ, reinterpret_cast<const BYTE*>(seven), sizeof seven);
    Check(!SettingsRead("IpPort", &value), "a text value reads as missing");
    RegCloseKey(key);
  }
  // The journeys start without the key.
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quarnexa\\KorrinTest");
  Check(!SettingsRead("IpPort", &value), "a removed key reads as missing");
}

void Datagrams() {
  Socket receiver = SocketOpenUdp(), sender = SocketOpenUdp();
  Check(SocketBind(receiver, {kLoopback, 0}) == 0, "a UDP socket binds");
  SocketSetNonBlocking(receiver);
  const uint16_t port = LocalPort(receiver);

  Socket second = SocketOpenUdp();
  const bool secondFailed = SocketBind(second, {0, port}) == -1;
  const int secondError = SocketLastError();
  Check(secondFailed && secondError == 10048, "a port in use fails with 10048", std::to_string(secondError));
  SocketClose(second);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(kLoopback);
  auto send = [&](const std::string& d) {
    sendto(static_cast<SOCKET>(sender), d.data(), static_cast<int>(d.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto waitReadable = [&] {
    SocketWaitItem item;
    item.socket = receiver;
    item.read = true;
    return SocketWait(&item, 1, kNoEvent, 5000) == 1;
  };

  send(std::string(3000, 'x'));
  Check(waitReadable(), "a datagram makes the socket readable");
  char buffer[2048];
  Endpoint from;
  const long n = SocketReceiveFrom(receiver, buffer, 2047, &from);
  Check(n == 3000, "a datagram over the buffer tells its full length", std::to_string(n));
  Check(from.address == kLoopback, "the sender's address");

  send("");
  send("KF-9");
  Check(waitReadable(), "an empty datagram makes the socket readable");
  int waiting = -1;
  SocketBytesWaiting(receiver, &waiting);
  if (waiting == 0) SocketDropEmptyDatagram(receiver);
  SocketDropEmptyDatagram(receiver);  // a datagram with bytes at the head stays
  const long m = SocketReceiveFrom(receiver, buffer, 2047, &from);
  Check(m == 4 && std::memcmp(buffer, "KF-9", 4) == 0, "the empty datagram goes, the next one stays",
        std::to_string(m));
  SocketClose(sender);
  SocketClose(receiver);
}

void Connections() {
  Socket closed = SocketOpenTcp();
  SocketBind(closed, {kLoopback, 0});
  const uint16_t nobody = LocalPort(closed);
  SocketClose(closed);
  Socket client = SocketOpenTcp();
  const int refused = SocketConnect(client, {kLoopback, nobody}, kNoEvent);
  const int refusedError = SocketLastError();
  Check(refused == 10061 && refusedError == 10061, "a refused connect gives 10061", std::to_string(refused));
  SocketClose(client);

  Socket listener = SocketOpenTcp();
  Check(SocketSetReuseAddress(listener) == 0, "a listening socket may reuse its address");
  SocketBind(listener, {kLoopback, 0});
  SocketListen(listener, 4);
  SocketSetNonBlocking(listener);
  const uint16_t port = LocalPort(listener);

  EventHandle stop = EventCreate();
  client = SocketOpenTcp();
  Check(SocketConnect(client, {kLoopback, port}, stop) == 0, "a connect on loopback");
  SocketWaitItem accept;
  accept.socket = listener;
  accept.read = true;
  Check(SocketWait(&accept, 1, stop, 5000) == 1, "the waiting connection wakes the listener");
  Socket server = SocketAccept(listener, nullptr);
  Check(server != kNoSocket, "the connection is accepted");

  SocketWaitItem read;
  read.socket = server;
  read.read = true;
  Check(SocketWait(&read, 1, stop, 50) == 0 && !read.ready, "nothing to read: the wait times out");
  SocketSend(client, "a", 1);
  Check(SocketWait(&read, 1, stop, 5000) == 1 && read.ready, "data wakes the wait");
  EventSet(stop);
  Check(SocketWait(&read, 1, stop, 5000) == kWaitStopped, "the stop event wins over a ready socket");

  // The stop event ends a wait that has begun.
  EventHandle later = EventCreate();
  char byte;
  SocketReceive(server, &byte, 1);
  std::thread setter([later] {
    Sleep(100);
    EventSet(later);
  });
  Check(SocketWait(&read, 1, later, 20000) == kWaitStopped, "a stop set during the wait ends it");
  setter.join();

  // Room to send, once gone, wakes a wait when it comes back.
  std::vector<char> block(65536, 'z');
  int sent = 0;
  while (SocketSend(client, block.data(), block.size()) > 0 && sent < 100000) ++sent;
  Check(SocketLastError() == SocketErrorWouldBlock(), "a full connection would block");
  SocketWaitItem write;
  write.socket = client;
  write.write = true;
  Check(SocketWait(&write, 1, kNoEvent, 50) == 0, "no room: the wait times out");
  std::thread reader([server] {
    Sleep(100);
    std::vector<char> sink(1 << 20);
    for (int i = 0; i < 200; ++i) {
      SocketWaitItem r;
      r.socket = server;
      r.read = true;
      if (SocketWait(&r, 1, kNoEvent, 100) != 1) break;
      if (SocketReceive(server, sink.data(), sink.size()) <= 0) break;
    }
  });
  Check(SocketWait(&write, 1, kNoEvent, 20000) == 1, "room coming back wakes the wait");
  reader.join();


  Check(!SocketPeerClosed(server), "an open connection is not taken for closed");
  SocketClose(client);
  SocketWaitItem end;
  end.socket = server;
  end.read = true;
  SocketWait(&end, 1, kNoEvent, 5000);
  // What the client sent may still wait; the end is seen once it is read.
  std::vector<char> sink(1 << 20);
  while (!SocketPeerClosed(server) && SocketReceive(server, sink.data(), sink.size()) > 0) {
  }
  Check(SocketPeerClosed(server), "the far end's close is seen");
  SocketClose(server);

  SocketClose(listener);

  EventClose(stop);
  EventClose(later);
}

// Two threads wait on one socket at once, as the worker's pass (to read) and a send (for room)
// do: neither takes the other's wake-up. A small receive buffer keeps the connection full until
// the reader drains it. (A small send buffer would not: Wine keeps its own account of it, and its
// select then tells of room that a send does not find.)
void TwoWaiters() {
  Socket listener = SocketOpenTcp();
  const int small = 8192;
  setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  SocketBind(listener, {kLoopback, 0});
  SocketListen(listener, 1);
  sockaddr_in bound{};
  int length = sizeof bound;
  getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&bound), &length);
  Socket client = SocketOpenTcp();
  Check(SocketConnect(client, {kLoopback, ntohs(bound.sin_port)}, kNoEvent) == 0, "a connect to a small receiver");
  SocketWaitItem accept;
  accept.socket = listener;
  accept.read = true;
  SocketWait(&accept, 1, kNoEvent, 5000);
  Socket server = SocketAccept(listener, nullptr);
  SocketSetNonBlocking(server);
  std::vector<char> block(4096, 'w');
  // Blocks first, then single bytes for the last room a block no longer fits.
  for (int i = 0; i < 100000 && SocketSend(client, block.data(), block.size()) > 0; ++i) {
  }
  for (int i = 0; i < 100000 && SocketSend(client, block.data(), 1) > 0; ++i) {
  }
  SocketWaitItem write;
  write.socket = client;
  write.write = true;
  Check(SocketWait(&write, 1, kNoEvent, 200) == 0, "the connection to the small receiver is full");
  std::atomic<bool> passing{true};
  std::thread pass([client, &passing] {
    while (passing) {
      SocketWaitItem r;
      r.socket = client;
      r.read = true;
      SocketWait(&r, 1, kNoEvent, 200);
    }
  });
  // The time the reader began: room can come no earlier. A wake that a waiter took from the
  // other would leave the send waiting out its 20 s; one that came is far sooner, even on a busy
  // machine.
  std::atomic<long long> drainedFrom{0};
  std::thread drain([server, &drainedFrom] {
    Sleep(300);
    drainedFrom = static_cast<long long>(GetTickCount64());
    std::vector<char> sink(1 << 16);
    for (int i = 0; i < 200; ++i) {
      SocketWaitItem r;
      r.socket = server;
      r.read = true;
      if (SocketWait(&r, 1, kNoEvent, 1000) != 1) break;
      if (SocketReceive(server, sink.data(), sink.size()) <= 0) break;
    }
  });
  const bool woke = SocketWait(&write, 1, kNoEvent, 20000) == 1;
  const long long wokeAt = static_cast<long long>(GetTickCount64());
  const long long began = drainedFrom.load();
  const long long late = wokeAt - began;
  Check(woke && began != 0 && late >= -50 && late < 10000,
        "room wakes a send while another thread waits to read the socket",
        began == 0 ? std::string("woke before the reader began") : std::to_string(late) + " ms after the reader began");
  passing = false;
  pass.join();
  drain.join();
  SocketClose(client);
  SocketClose(server);
  SocketClose(listener);
}

bool ran = false;
void Proc() { ran = true; }

void Threads() {
  EventHandle e = EventCreate();
  Check(e != kNoEvent, "an event is made");
  Check(EventWait(e, 10) == kWaitTimeout, "an event not set times out");
  EventSet(e);
  Check(EventWait(e, 10) == kWaitObject0 && EventWait(e, 10) == kWaitObject0, "a set event stays set");
  EventClose(e);
  ThreadHandle t = ThreadStart(Proc);
  Check(t != kNoThread && ThreadWait(t, 10000) == kWaitObject0 && ran, "a thread runs and ends");
  ThreadClose(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korrin-platform-check FOLDER\n");
    return 2;
  }
  SocketStartup();
  Texts();
  Files(argv[1]);
  Replacements(argv[1]);
  TraceWithoutReader();
  Settings();
  Datagrams();
  Connections();
  TwoWaiters();
  Threads();
  SocketCleanup();
  std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
