// tls_document.cpp -- a document of 65,536 bytes (text and zero byte) over TLS on loopback: the
// time from the device's last write to the response pane holding it, and to the pane having
// painted it.
#include <QTemporaryDir>

#include <thread>

#include "bench_support.h"
#include "../tests/tls_fixture.h"

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  QTemporaryDir folder;
  tls::Pki pki;
  if (!pki.Make(folder.path().toStdString())) return 1;
  const std::string document = "<B>" + std::string(65536 - 8, 'b') + "</B>" + '\0';

  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  std::vector<double> times, painted;
  // One window for all rounds, as the console has; each round is a new run and connection.
  WindowHandle window = bench::OpenAndConnect(port, pki.caCert.c_str());
  for (int round = 0; round < 10; ++round) {
    if (round > 0) MainDlgProc(window, WM_COMMAND, IDC_START, 0);
    int device = loopback::Accept(listener);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, pki.serverCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, device);
    std::thread handshake([&] { SSL_accept(ssl); });
    bench::Settle();
    handshake.join();
    bench::Clock::time_point lastWrite{}, shown{}, paintedAt{};
    const auto watch = QObject::connect(bench::Pane(), &TextPane::textChanged, [&] {
      if (bench::Pane()->toPlainText().size() <= 65000) return;
      shown = bench::Clock::now();
      // What the next turn of the event loop does anyway, done here to be timed.
      bench::Pane()->viewport()->repaint();
      paintedAt = bench::Clock::now();
    });
    std::thread writer([&] {
      // The clock starts as the last write begins: the document cannot show before its zero
      // byte, and a writer put aside right after a write must not shorten the figure.
      SSL_write(ssl, document.data(), int(document.size() - 1));
      lastWrite = bench::Clock::now();
      SSL_write(ssl, document.data() + document.size() - 1, 1);
    });
    bench::WaitFor([&] { return shown != bench::Clock::time_point{}; }, std::chrono::seconds(5));
    writer.join();
    if (shown != bench::Clock::time_point{}) {
      times.push_back(bench::Ms(shown - lastWrite));
      painted.push_back(bench::Ms(paintedAt - lastWrite));
    }
    QObject::disconnect(watch);
    MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
    MainDlgProc(window, WM_COMMAND, IDC_CLEAR, 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(device);
  }
  DialogDestroy(window);
  close(listener);
  std::printf("tls_document: 65,536-byte document over TLS, last write to pane: min %.2f ms, "
              "median %.2f ms, max %.2f ms over %zu rounds (targets: median <= 3 ms, max <= 10 ms)\n",
              bench::Percentile(times, 0), bench::Percentile(times, 50), bench::Percentile(times, 100),
              times.size());
  std::printf("tls_document: the same, to the pane painted: min %.2f ms, median %.2f ms, max %.2f ms\n",
              bench::Percentile(painted, 0), bench::Percentile(painted, 50), bench::Percentile(painted, 100));
  return times.size() == 10 ? 0 : 1;
}
