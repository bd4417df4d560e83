// The about box of the control program.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

constexpr char kAboutText[] = "Zumbrel Developer with korvex 2.01";

class TfrmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfrmAbout(QWidget *parent = nullptr);

  QLabel *lblText;
  QPushButton *btnOk;
};
