// The directory chooser of the options dialog: a directory tree, a selector
// of mounted file systems (the drives of this platform) below it, the chosen
// path, "&Ok" and "&Cancel".
#pragma once

#include <QDialog>

class QComboBox;
class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QTreeView;

class TfrmDirChoose : public QDialog {
  Q_OBJECT
public:
  TfrmDirChoose(const QString &caption, const QString &startDirectory, QWidget *parent = nullptr);

  // The chosen directory: absolute, without a trailing "/".
  QString directory() const;
  void setDirectory(const QString &directory);

  QTreeView *tvDirectories;
  QComboBox *cbDrives;
  QLineEdit *edtDirectory;
  QPushButton *btnOk;
  QPushButton *btnCancel;

private:
  void showDrive(const QString &root);
  void updateOk();

  QFileSystemModel *model_;
};
