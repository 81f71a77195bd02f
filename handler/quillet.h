// The handler object: Explorer hands it the selected files through IShellExtInit and drives the
// context menu through IContextMenu.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "handler/command.h"
#include "image/pe_image.h"
#include "platform/win32.h"
#include "server/class_id.h"
#include "server/com_object.h"

// The SDK's interfaces declare no destructor; the object is only ever deleted as itself, through
// its own virtual destructor, so the warning about their bases does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The concrete class is CComObject<CQuillet>. Called by one thread at a time (apartment model).
// No exception leaves any of the shell operations.
struct CQuillet : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CQuillet, &CLSID_Quillet>,
                  public IShellExtInit,
                  public IContextMenu {
  // Takes one module lock for the object's lifetime.
  CQuillet();
  CQuillet(const CQuillet&) = delete;
  CQuillet& operator=(const CQuillet&) = delete;
  // Destroys the catalogue, gives the module lock back, then destroys the selection.
  virtual ~CQuillet();

  // IShellExtInit first (it also serves IUnknown), then IContextMenu.
  static std::span<const CComObjectRootBase::InterfaceEntry> InterfaceTable();

  // IShellExtInit
  STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY programKey) override;

  // IContextMenu
  STDMETHODIMP QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                UINT flags) override;
  STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  STDMETHODIMP GetCommandString(UINT_PTR idCmd, UINT type, UINT* reserved, CHAR* name,
                                UINT cchMax) override;

  // Loads the catalogue once per object; a failed or empty load stays empty. Throws
  // std::bad_alloc when memory runs out (then nothing is kept).
  void EnsureCatalogue();

  // The selection, in the order the shell listed it; it only grows.
  std::vector<SelectedFile> Files;
  // Absent until first needed, then kept until the object is destroyed.
  std::unique_ptr<CommandCatalogue> Catalogue;
};

#pragma GCC diagnostic pop
