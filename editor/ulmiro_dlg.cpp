#include "editor/ulmiro_dlg.h"

#include <cstdio>

#include <openssl/evp.h>

#include "db/settings_records.h"
#include "platform/message_box.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace {

constexpr char kTemplateFile[] = "ulmiro_dlg.ui";
constexpr char kTemplateId[] = "IDD_ULMIRO_DIALOG";
constexpr char kIconFile[] = "icons/ulmiro.png";

// Controls of the template by id, as the builder names them.
struct Control {
  int id;
  const char* name;
};
constexpr Control kControls[] = {
    {CUlmiroDlg::IDC_USER, "IDC_USER_1000"},
    {CUlmiroDlg::IDC_PASSWORD, "IDC_PASSWORD_1001"},
    {CUlmiroDlg::IDC_PORT, "IDC_PORT_1005"},
    {CUlmiroDlg::IDC_CHANGE, "IDC_CHANGE_1004"},
    {CUlmiroDlg::IDCANCEL, "IDCANCEL_2"},
};

// The template is laid out in dialog units of an 8-point font; GTK's own
// larger font, entry height and button padding would not fit its cells.
constexpr char kDialogStyle[] =
    "#ulmiro-dialog, #ulmiro-dialog * { font: 8pt Sans; }\n"
    "#ulmiro-dialog entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "#ulmiro-dialog button { min-height: 0; padding: 0 4px; }\n";

// Shown instead of storing an empty digest, which no client's digest would match.
constexpr char kNoDigest[] = "The password digest cannot be computed; nothing was saved.";
constexpr char kSaved[] = "Configuration saved successfully";
// The keyer's service listens only on a TCP port from 1 to 65535; any other
// stored value, an empty one included, would leave remote control off.
constexpr char kBadPort[] = "The port must be a number from 1 to 65535.";

// True when the field's text (digits only, leading zeros allowed) names a TCP
// port from 1 to 65535.
bool isServicePort(const std::string& text) {
  if (text.empty()) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

template <class T>
T* findControl(const Glib::RefPtr<Gtk::Builder>& builder, int id) {
  for (const Control& control : kControls) {
    if (control.id != id) continue;
    T* widget = nullptr;
    builder->get_widget(control.name, widget);
    return widget;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CUlmiroDlg> CUlmiroDlg::Create() {
  auto builder = Gtk::Builder::create_from_file(platform::resourcePath(kTemplateFile));
  CUlmiroDlg* dialog = nullptr;
  builder->get_widget_derived(kTemplateId, dialog);
  if (!dialog) throw Gtk::BuilderError(Gtk::BuilderError::INVALID_ID, kTemplateId);
  return std::unique_ptr<CUlmiroDlg>(dialog);
}

CUlmiroDlg::CUlmiroDlg(BaseObjectType* object, const Glib::RefPtr<Gtk::Builder>& builder) : Gtk::Dialog(object) {
  try {
    m_hIcon = Gdk::Pixbuf::create_from_file(platform::resourcePath(kIconFile));
  } catch (const Glib::Error&) {
    // Without its icon the dialog works all the same.
  }

  m_pUser = findControl<Gtk::Entry>(builder, IDC_USER);
  m_pPassword = findControl<Gtk::Entry>(builder, IDC_PASSWORD);
  m_pPort = findControl<Gtk::Entry>(builder, IDC_PORT);
  m_pChange = findControl<Gtk::Button>(builder, IDC_CHANGE);
  m_pExit = findControl<Gtk::Button>(builder, IDCANCEL);
  if (!m_pUser || !m_pPassword || !m_pPort || !m_pChange || !m_pExit)
    throw Gtk::BuilderError(Gtk::BuilderError::INVALID_ID, "a control of the editor's dialog is missing");

  auto style = Gtk::CssProvider::create();
  style->load_from_data(kDialogStyle);
  Gtk::StyleContext::add_provider_for_screen(get_screen(), style, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The dialog has no default button: Enter in a field ends it like Escape,
  // and neither writes anything.
  for (Gtk::Entry* field : {m_pUser, m_pPassword, m_pPort})
    field->signal_activate().connect([this] { response(Gtk::RESPONSE_OK); });
  m_pPort->signal_insert_text().connect(sigc::mem_fun(*this, &CUlmiroDlg::filterDigits), false);
  m_pChange->signal_clicked().connect(sigc::mem_fun(*this, &CUlmiroDlg::OnChange));
  m_pExit->signal_clicked().connect([this] { response(Gtk::RESPONSE_CANCEL); });
}

CUlmiroDlg::~CUlmiroDlg() { m_db.close(); }

int CUlmiroDlg::DoModal() {
  OnInitDialog();
  show();
  int result = run();
  hide();
  return result;
}

Gtk::Widget* CUlmiroDlg::GetDlgItem(int id) const {
  switch (id) {
    case IDC_USER: return m_pUser;
    case IDC_PASSWORD: return m_pPassword;
    case IDC_PORT: return m_pPort;
    case IDC_CHANGE: return m_pChange;
    case IDCANCEL: return m_pExit;
    default: return nullptr;
  }
}

bool CUlmiroDlg::OnInitDialog() {
  if (m_hIcon) set_icon(m_hIcon);
  m_pUser->grab_focus();

  const std::string emptyPasswordDigest = MD5Hex(nullptr, 0);
  if (emptyPasswordDigest.empty()) {
    // The default Password row would be an empty text that no client matches;
    // the table is left to a run that can compute the digest.
    platform::messageBox(this, kNoDigest, "An Error Occured");
    return true;
  }
  try {
    settings::OpenEditorDatabase(m_db, emptyPasswordDigest);
  } catch (const CppSQLite3Exception& error) {
    platform::messageBox(this, error.errorMessage(), "An Error Occured");
  }
  return true;
}

void CUlmiroDlg::OnChange() {
  const std::string user = platform::toAnsi(m_pUser->get_text().raw());
  const std::string password = platform::toAnsi(m_pPassword->get_text().raw());
  const std::string port = platform::toAnsi(m_pPort->get_text().raw());
  if (!isServicePort(port)) {
    // Nothing is written: the stored port stays the one the keyer can use.
    platform::messageBox(this, kBadPort, "Error");
    m_pPort->grab_focus();
    return;
  }

  const std::string digest = MD5Hex(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  if (digest.empty()) {
    platform::messageBox(nullptr, kNoDigest, "Error");
    return;
  }
  try {
    settings::SaveUsers(m_db, user, digest, port);
  } catch (const CppSQLite3Exception& error) {
    platform::messageBox(nullptr, error.errorMessage(), "Error");
    return;
  }
  platform::messageBox(this, kSaved, "Information");
}

void CUlmiroDlg::filterDigits(const Glib::ustring& text, int* position) {
  Glib::ustring digits;
  for (gunichar c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.bytes() == text.bytes()) return;
  // Only the digits of a typed or pasted text reach the port field.
  g_signal_stop_emission_by_name(m_pPort->gobj(), "insert-text");
  if (!digits.empty()) m_pPort->insert_text(digits, static_cast<int>(digits.bytes()), *position);
}

std::string CUlmiroDlg::MD5Hex(const unsigned char* bytes, std::size_t count) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool computed = context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, bytes, count) == 1 && EVP_DigestFinal_ex(context, value, &size) == 1;
  EVP_MD_CTX_free(context);
  if (!computed) return std::string();

  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", value[i]);
    hex += digits;
  }
  return hex;
}
