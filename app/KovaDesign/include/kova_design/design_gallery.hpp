// The design gallery: one fixed-width page that lays out every piece of the
// design system with sample data, for review in the light and the dark
// appearance. Every button on it does nothing.
#pragma once

#include <QtWidgets/QWidget>

namespace kova_design {

// A titled block of the gallery: the title in the headline font, then the
// content (which becomes a child).
class GallerySection : public QWidget {
  Q_OBJECT
 public:
  GallerySection(const QString& title, QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 private:
  QWidget* content_;
};

// The remote-picture stand-in with a glass bar of session controls on it.
class SessionBarSample : public QWidget {
  Q_OBJECT
 public:
  explicit SessionBarSample(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* bar_;
};

// Three sample device tiles and an empty state.
class DeviceTileRow : public QWidget {
  Q_OBJECT
 public:
  explicit DeviceTileRow(QWidget* parent = nullptr);
};

// Every mascot pose with its name.
class MascotGrid : public QWidget {
  Q_OBJECT
 public:
  explicit MascotGrid(QWidget* parent = nullptr);
};

// The three illustrations as empty states.
class IllustrationRow : public QWidget {
  Q_OBJECT
 public:
  explicit IllustrationRow(QWidget* parent = nullptr);
};

// Every symbol of the symbol table with its name.
class SymbolGrid : public QWidget {
  Q_OBJECT
 public:
  explicit SymbolGrid(QWidget* parent = nullptr);
};

class KovaDesignGallery : public QWidget {
  Q_OBJECT
 public:
  explicit KovaDesignGallery(QWidget* parent = nullptr);

  // The sections in page order (the header first), for rendering one by one.
  QList<QWidget*> pieces() const { return pieces_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<QWidget*> pieces_;
};

}  // namespace kova_design
