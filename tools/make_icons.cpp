// make_icons.cpp -- writes the program's icon as PNG files for the desktop's icon theme:
// make_icons DIR writes DIR/korrin-test-16.png and DIR/korrin-test-32.png.
#include <QImage>
#include <QString>

#include <cstdio>

#include "resources/resource.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  bool ok = QImage(kMainIcon.image16).save(dir + "/korrin-test-16.png") &&
            QImage(kMainIcon.image32).save(dir + "/korrin-test-32.png");
  return ok ? 0 : 1;
}
