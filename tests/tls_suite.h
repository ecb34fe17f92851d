// tls_suite.h -- the frame of a TLS suite: the console started once with a test PKI in a folder of
// its own, and a fresh main window for each test.
#pragma once

#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include "app/startup.h"
#include "console_fixture.h"
#include "tls_fixture.h"

// Qt Test runs the slots of this class for the suite that derives from it.
class TlsSuite : public QObject {
  Q_OBJECT

 protected:
  WindowHandle window = nullptr;
  QTemporaryDir dir;
  tls::Pki pki;

 private slots:
  void initTestCase() {
    StartupConsole();
    QVERIFY(pki.Make(dir.path().toStdString()));
  }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }
};
