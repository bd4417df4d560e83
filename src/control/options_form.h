// The options dialog: port, document root with its list of known roots
// (import an existing one or create one from the template), allowed client
// addresses and user name.
#pragma once

#include <QDialog>
#include <QStringList>

#include <filesystem>
#include <optional>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

constexpr char kAlreadyAdded[] = "This document root has already been added.";
constexpr char kImportCaption[] = "Import an existing korvex document root";
constexpr char kCreateCaption[] = "Add a non-korvex document root";

class TfrmOptions : public QDialog {
  Q_OBJECT
public:
  struct Values {
    QString port;
    QString documentRoot;
    QStringList documentRoots; // the known roots, in list order
    QString accessList;
    QString user;
  };

  // `templateDirectory` is what Create copies into a new document root.
  TfrmOptions(const Values &values, std::filesystem::path templateDirectory, QWidget *parent = nullptr);

  // What the dialog holds now; the access list without surrounding blanks.
  Values values() const;

  QGroupBox *GroupBox1;
  QLabel *Label1;
  QLineEdit *edtPort;
  QLabel *Label2;
  QComboBox *cbDocroot;
  QPushButton *btnImport;
  QPushButton *btnCreate;
  QLabel *Label4;
  QLineEdit *edtAccessIP;
  QGroupBox *GroupBox2;
  QLabel *Label3;
  QLineEdit *edtUser;
  QPushButton *btnOk;
  QPushButton *btnCancel;

private:
  void buildControls();
  void importDocroot();
  void createDocroot();
  std::optional<QString> chooseDirectory(const QString &caption);
  // Appends and selects `directory`; false (after saying so) when it is
  // already in the list.
  bool appendDocroot(const QString &directory);
  void confirm();

  std::filesystem::path templateDirectory_;
};
