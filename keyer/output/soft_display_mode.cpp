/*
 * Answers display mode queries from the stored configuration and manages the object's lifetime by
 * reference count. Name and frame rate can be told to fail, and then the caller's variables stay
 * unchanged.
 */
#include "keyer/output/soft_display_mode.h"

HRESULT SoftDisplayMode::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  AddRef();
  *object = static_cast<IUnknown*>(this);
  return S_OK;
}

ULONG SoftDisplayMode::Release() {
  // The count is kept in a local because the member is gone after delete.
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

HRESULT SoftDisplayMode::GetName(std::string* name) {
  if (!name) return E_POINTER;
  if (m_config.failName) return E_FAIL;
  *name = m_config.name;
  return S_OK;
}

HRESULT SoftDisplayMode::GetFrameRate(BMDTimeValue* frameDuration, BMDTimeScale* timeScale) {
  if (!frameDuration || !timeScale) return E_POINTER;
  if (m_config.failFrameRate) return E_FAIL;
  *frameDuration = m_config.frameDuration;
  *timeScale = m_config.timeScale;
  return S_OK;
}
