// settings.cpp -- the settings store on QSettings: ~/.config/Quarnexa/KorrinTest.conf on Linux.
#include "platform/settings.h"

#include <QSettings>
#include <QString>

#include <memory>
#include <string>

namespace {

constexpr const char* kOrganisation = "Quarnexa";
constexpr const char* kApplication = "KorrinTest";

std::unique_ptr<QSettings> OpenStore() {
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kOrganisation,
                                     kApplication);
}

}  // namespace

bool SettingsRead(const char* name, uint32_t* value) {
  auto store = OpenStore();
  // A file that does not parse is not trusted for any value.
  if (store->status() != QSettings::NoError) return false;
  const QVariant v = store->value(QString::fromLatin1(name));
  if (!v.isValid()) return false;
  // Numbers are kept as unsigned decimal text; a signed 32-bit text is taken as its bits.
  bool ok = false;
  const qlonglong n = v.toString().trimmed().toLongLong(&ok, 10);
  if (!ok || n < INT32_MIN || n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool SettingsWrite(const char* name, uint32_t value) {
  auto store = OpenStore();
  store->setValue(QString::fromLatin1(name), QString::number(value));
  store->sync();
  return store->status() == QSettings::NoError;
}

std::string SettingsLocation() { return OpenStore()->fileName().toStdString(); }
