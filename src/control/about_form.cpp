/*
 * Builds the about box entirely in its constructor: two icons in a row above the text and the
 * button, whose click closes the dialog as accepted.
 */
#include "control/about_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// The icon comes from the parent's style, so it follows the desktop theme. The parent owns the
// label and deletes it.
QLabel *picture(QStyle::StandardPixmap which, const char *name, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setObjectName(name);
  label->setPixmap(parent->style()->standardIcon(which).pixmap(48, 48));
  return label;
}

} // namespace

TfrmAbout::TfrmAbout(QWidget *parent) : QDialog(parent) {
  setObjectName("frmAbout");
  setWindowTitle("About Zumbrel Developer");
  lblText = new QLabel(kAboutText, this);
  lblText->setObjectName("lblText");
  btnOk = new QPushButton("&Ok", this);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);

  auto *pictures = new QHBoxLayout;
  pictures->addWidget(picture(QStyle::SP_ComputerIcon, "imgProgram", this));
  // The stretch takes the spare width and pushes the icons to opposite edges.
  pictures->addStretch();
  pictures->addWidget(picture(QStyle::SP_DriveNetIcon, "imgServer", this));
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(pictures);
  layout->addWidget(lblText, 0, Qt::AlignCenter);
  layout->addWidget(btnOk, 0, Qt::AlignCenter);
  setModal(true);
}
