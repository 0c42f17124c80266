#include "cirrolux/native_ui/main_view.hpp"

#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

namespace cirrolux::native_ui {

namespace {

// One rem in logical pixels (the UI's base font size).
constexpr int kRem = 16;
const QColor kBrand(0x23, 0x3F, 0xB6);

QPixmap load_pixmap(const AssetSource& assets, std::string_view path) {
  QPixmap pm;
  if (!assets) return pm;
  auto bytes = assets(path);
  if (!bytes || bytes->empty()) return pm;
  pm.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()));
  return pm;
}

QLabel* text_block(const QString& text, int pixel_size, bool bold) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  if (pixel_size > 0) f.setPixelSize(pixel_size);
  f.setBold(bold);
  l->setFont(f);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, kBrand);
  l->setPalette(p);
  return l;
}

}  // namespace

MainView::MainView(app::App app, const AssetSource& assets, const WindowOptions& options)
    : app_(std::move(app)), options_(options) {
  setWindowTitle(options.title);
  // Always movable; minimisable and resizable as the options say.
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (options.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  if (options.resizable) {
    flags |= Qt::WindowMaximizeButtonHint;
    resize(options.width, options.height);
  } else {
    flags |= Qt::MSWindowsFixedSizeDialogHint;
    setFixedSize(options.width, options.height);
  }
  setWindowFlags(flags);
  setAttribute(Qt::WA_ShowWithoutActivating, !options.focus);
  QPixmap icon = load_pixmap(assets, "assets/icon.png");
  if (!icon.isNull()) setWindowIcon(icon);

  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  root->addSpacing(2 * kRem);

  auto* card = new QLabel;
  card->setObjectName("card");
  QPixmap pm = load_pixmap(assets, "assets/card.png");
  if (!pm.isNull()) {
    // Width 12 rem, height from the image's own proportions; drawn at the
    // screen's pixel density.
    const qreal dpr = devicePixelRatioF();
    QPixmap scaled = pm.scaledToWidth(qRound(12 * kRem * dpr), Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(dpr);
    card->setPixmap(scaled);
  }
  auto* card_row = new QHBoxLayout;
  card_row->setContentsMargins(kRem, kRem, kRem, kRem);
  card_row->addWidget(card, 0, Qt::AlignCenter);
  root->addLayout(card_row);

  auto* title = text_block(QStringLiteral("Cirrolux Server"), kRem * 3 / 2, true);
  title->setObjectName("title");
  // The toolkit's line box is tighter than the page's (1.5 rem text on a 2 rem
  // line, pulled up half a rem), so the version line sits right below.
  root->addWidget(title);
  auto* version = text_block(QStringLiteral("Version " CIRROLUX_VERSION), kRem, false);
  version->setObjectName("version");
  root->addWidget(version);

  root->addStretch(1);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  root->addWidget(divider);

  auto* footer = new QWidget;
  footer->setObjectName("footer");
  footer->setAutoFillBackground(true);
  QPalette fp = footer->palette();
  fp.setColor(QPalette::Window, kBrand);
  fp.setColor(QPalette::WindowText, Qt::white);
  footer->setPalette(fp);
  footer->setMinimumHeight(6 * kRem);
  auto* footer_box = new QVBoxLayout(footer);
  footer_box->setContentsMargins(kRem, kRem, kRem, kRem);
  footer_box->setSpacing(kRem / 2);
  footer_box->setAlignment(Qt::AlignCenter);

  auto* button = new QPushButton(QString::fromUtf8(kOpenDashboard));
  button->setObjectName(QString::fromUtf8(kOpenDashboard));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QPushButton { background: white; color: #233FB6; border: none; border-radius: 6px; padding: 6px 14px; }"
      "QPushButton:pressed { background: #E4E8F7; }"));
  // The button is the link: a click opens the dashboard in the default browser.
  connect(button, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(kDashboardUrl))); });
  footer_box->addWidget(button, 0, Qt::AlignCenter);
  root->addWidget(footer);
}

void MainView::open(bool minimized) {
  // Centred by its outer frame; the frame is known once the window exists.
  auto centre = [this] {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect r = frameGeometry();
      r.moveCenter(screen->availableGeometry().center());
      move(r.topLeft());
    }
  };
  centre();
  if (!options_.show) return;
  if (minimized) {
    showMinimized();
  } else {
    show();
  }
  centre();
}

}  // namespace cirrolux::native_ui
