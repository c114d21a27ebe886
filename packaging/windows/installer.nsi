; The launcher's Windows installer and its uninstaller, for one user and without an
; administrator: the program goes to %LOCALAPPDATA%\Programs\<brand name> with the web view's
; loader (WebView2Loader.dll, which the program cannot start without) and uninstall.exe beside it
; (the launcher builds its self-update only where that file lies), a Start menu entry, and the
; entry of Windows' list of programs under HKCU. Nothing is written under HKLM.
;
; Made by makensis at build time (packaging/windows/CMakeLists.txt), which defines:
;   BRAND_NSH  the include brand.py made from the brand file (BRAND_NAME, APP_ID,
;              INSTANCE_MUTEX, WINDOW_CLASS)
;   PROGRAM    the program to install, installed as orteg.exe
;   LOADER     the WebView2 SDK's WebView2Loader.dll, installed beside it (every installer the
;              build makes carries the SDK's own: the tests' stand-in launchers too, so that their
;              upgrades put the DLL in place as the launcher's do)
;   VERSION    its version, three numbers
;   OUTFILE    the installer to make
;   ICON       the brand's icon file, the installer's and the uninstaller's icon (the installed
;              program carries the same icon as its own first icon, which the list of programs'
;              entry names)
; and, only when the build signs (a release, cmake/OrtegSign.cmake):
;   SIGN       the command that signs a program in place (scripts/authenticode)
;
; Modes, from the command line:
;   (none)  interactive: a welcome page, the progress, a finish page that may start the launcher
;   /S      silent: no window, no question, the launcher is not started
;   /P      passive, for the launcher's self-update: only the progress page, no question, Cancel
;           disabled; the window closes itself and the launcher is started again, also when the
;           installation failed (the old version is then still in place)
;   /TEST-WAIT=<ms>  every wait for a running launcher lasts at most this long (for tests)
;   /D=<folder>      the install folder, last on the line (NSIS's own option)
;
; A running launcher (its single-instance mutex exists) is given time to end by itself (it ends
; at once after handing a self-update over), then its windows are asked to close, then its
; process is ended (an interactive installation asks first: a game it runs ends with it). The
; new program and loader are unpacked beside the old ones before any of this, and each is put in
; its place by two renames: the old file goes aside even when something still holds it (a
; running launcher holds its loader loaded), and an installer ended midway, or failing to place
; either file, leaves the old program and loader in place, able to start. The uninstaller
; removes only the files, the entry and the shortcut the installer made, never the launcher's
; data folder or game folder, and the install folder only when nothing else lies in it.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef BRAND_NSH | PROGRAM | LOADER | VERSION | OUTFILE | ICON
  !error "makensis must be given BRAND_NSH, PROGRAM, LOADER, VERSION, OUTFILE and ICON"
!endif
!include "${BRAND_NSH}"

; The uninstaller is signed as it is written into the installer, and the installer once made;
; the program comes signed.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

; --- names and texts ------------------------------------------------------------------------

!define PROGRAM_FILE "orteg.exe"
!define LOADER_FILE "WebView2Loader.dll"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define SHORTCUT "$SMPROGRAMS\${BRAND_NAME}.lnk"

!define TEXT_END_LAUNCHER "${BRAND_NAME} не закрылся сам. Завершить его? Запущенная из него игра тоже закроется."
!define TEXT_LAUNCHER_KEPT "${BRAND_NAME} работает: установка отменена, прежняя версия осталась."
!define TEXT_PROGRAM_HELD "Файл ${PROGRAM_FILE} занят другой программой: установка отменена, прежняя версия осталась."
!define TEXT_LOADER_HELD "Файл ${LOADER_FILE} занят другой программой: установка отменена, прежняя версия осталась."
!define TEXT_PROGRAM_NOT_PLACED "Новую версию не удалось поставить на место: прежняя версия осталась."

; How long a running launcher is waited for, in milliseconds: to end by itself after handing an
; update over (it ends at once; a loaded computer may take seconds), or, when no launcher handed
; over (not the passive mode), before its windows are asked to close; to close when asked; to
; end when ended.
!define WAIT_FOR_EXIT 10000
!define WAIT_FOR_EXIT_UNASKED 1000
!define WAIT_FOR_CLOSE 10000
!define WAIT_FOR_END 5000
!define WAIT_STEP 50

; --- the installer's identity ---------------------------------------------------------------

Name "${BRAND_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${BRAND_NAME}"
; An upgrade goes where the installed version lies.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${BRAND_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${BRAND_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${BRAND_NAME} ${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${BRAND_NAME}"

Var Passive    ; 1 in the passive mode
Var WaitExit
Var WaitClose
Var WaitEnd
Var LauncherGone

; --- pages ----------------------------------------------------------------------------------

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!define MUI_CUSTOMFUNCTION_ABORT RefuseCancelWhenPassive

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowProgress
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_FILE}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; --- what the installer and the uninstaller share -------------------------------------------

; Reads the command line's modes and waits.
!macro READ_OPTIONS un
  Function ${un}ReadOptions
    Push $R0
    Push $R1
    StrCpy $Passive 0
    StrCpy $WaitExit ${WAIT_FOR_EXIT}
    StrCpy $WaitClose ${WAIT_FOR_CLOSE}
    StrCpy $WaitEnd ${WAIT_FOR_END}
    ${${un}GetParameters} $R0
    ClearErrors
    ${${un}GetOptions} $R0 "/P" $R1
    ${IfNot} ${Errors}
    ${AndIf} $R1 == ""
      StrCpy $Passive 1
    ${Else}
      StrCpy $WaitExit ${WAIT_FOR_EXIT_UNASKED}
    ${EndIf}
    ClearErrors
    ${${un}GetOptions} $R0 "/TEST-WAIT=" $R1
    ${IfNot} ${Errors}
      IntOp $R1 $R1 + 0
      ${If} $R1 >= 0
        StrCpy $WaitExit $R1
        StrCpy $WaitClose $R1
        StrCpy $WaitEnd $R1
      ${EndIf}
    ${EndIf}
    Pop $R1
    Pop $R0
  FunctionEnd
!macroend
!insertmacro READ_OPTIONS ""
!insertmacro READ_OPTIONS "un."

; Waits at most the milliseconds on the stack for the launcher's mutex to be gone; leaves 1 on
; the stack when it is gone, 0 when it still exists.
!macro WAIT_NO_LAUNCHER un
  Function ${un}WaitNoLauncher
    Exch $R0   ; the bound
    Push $R1
    Push $R2
    Push $R3
    StrCpy $R3 0
    ${Do}
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.R1 ?e'
      Pop $R2  ; the system's error
      ${If} $R1 P= 0
      ${AndIf} $R2 = 2  ; ERROR_FILE_NOT_FOUND: no launcher holds it
        StrCpy $R0 1
        ${Break}
      ${EndIf}
      ${If} $R1 P<> 0
        System::Call 'kernel32::CloseHandle(p R1)'
      ${EndIf}
      ${If} $R3 >= $R0
        StrCpy $R0 0
        ${Break}
      ${EndIf}
      Sleep ${WAIT_STEP}
      IntOp $R3 $R3 + ${WAIT_STEP}
    ${Loop}
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd
!macroend
!insertmacro WAIT_NO_LAUNCHER ""
!insertmacro WAIT_NO_LAUNCHER "un."

; Ends a running launcher of this edition; sets LauncherGone to 1 when none runs any more, to 0
; when one still runs (the player would not have it ended, or it could not be).
!macro CLOSE_LAUNCHER un
  Function ${un}CloseLauncher
    Push $R0
    Push $R1
    Push $R2
    Push $R3
    ; A launcher that handed an update over ends by itself.
    Push $WaitExit
    Call ${un}WaitNoLauncher
    Pop $R0
    ${If} $R0 = 0
      ; Its windows are asked to close, as the player would close them.
      DetailPrint "${BRAND_NAME}: WM_CLOSE"
      StrCpy $R1 0
      ${Do}
        FindWindow $R1 "${WINDOW_CLASS}" "" 0 $R1
        ${If} $R1 P= 0
          ${Break}
        ${EndIf}
        System::Call 'user32::PostMessageW(p R1, i ${WM_CLOSE}, p 0, p 0)'
      ${Loop}
      Push $WaitClose
      Call ${un}WaitNoLauncher
      Pop $R0
    ${EndIf}
    ${If} $R0 = 0
      ; It holds its close back (a game runs, or it hangs): it is ended, after asking an
      ; interactive player, since a game it started ends with it.
      StrCpy $R3 1
      ${If} $Passive = 0
        MessageBox MB_YESNO|MB_ICONEXCLAMATION "${TEXT_END_LAUNCHER}" /SD IDYES IDYES end_it
        StrCpy $R3 0
        end_it:
      ${EndIf}
      ${If} $R3 = 1
        DetailPrint "${BRAND_NAME}: TerminateProcess"
        ; Each of its windows names its process; a window goes with its process, and a bounded
        ; count of rounds ends the search for one that will not.
        ${For} $R3 1 8
          FindWindow $R1 "${WINDOW_CLASS}"
          ${If} $R1 P= 0
            ${Break}
          ${EndIf}
          System::Call 'user32::GetWindowThreadProcessId(p R1, *i .R2)'
          ; SYNCHRONIZE | PROCESS_TERMINATE
          System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i R2) p.R2'
          ${If} $R2 P<> 0
            System::Call 'kernel32::TerminateProcess(p R2, i 1)'
            System::Call 'kernel32::WaitForSingleObject(p R2, i $WaitEnd)'
            System::Call 'kernel32::CloseHandle(p R2)'
          ${EndIf}
        ${Next}
        Push $WaitEnd
        Call ${un}WaitNoLauncher
        Pop $R0
      ${EndIf}
    ${EndIf}
    StrCpy $LauncherGone $R0
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
  FunctionEnd
!macroend
!insertmacro CLOSE_LAUNCHER ""
!insertmacro CLOSE_LAUNCHER "un."

; --- the installer --------------------------------------------------------------------------

Function .onInit
  Call ReadOptions
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive = 1
    Abort
  ${EndIf}
FunctionEnd

Function ShowProgress
  ${If} $Passive = 1
    ; Cancel disabled: the launcher that handed over has ended, and only a finished installation
    ; (or the old version, on failure) starts it again.
    GetDlgItem $0 $HWNDPARENT 2
    EnableWindow $0 0
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function RefuseCancelWhenPassive
  ${If} $Passive = 1
    Abort  ; refuses the cancel
  ${EndIf}
FunctionEnd

; Fails the installation with the text on the stack, the old version left in place. The
; passive mode closes itself on a failure as on success (an aborted installation would wait for
; a press of Close) and starts the old version again; its exit code says it failed.
Function Fail
  Exch $R0
  DetailPrint "$R0"
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$INSTDIR\${LOADER_FILE}.new"
  ${If} $Passive = 1
    SetErrorLevel 2
    Call StartAgain
    Quit
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "$R0" /SD IDOK
  Pop $R0
  Abort
FunctionEnd

; Moves $INSTDIR\<name> aside under a fresh name, which <aside> keeps ("" when no such file lies
; there): a running or mapped program, or a loaded library, cannot be removed or overwritten,
; but it can be renamed. The error flag is set when the file lies there and could not be moved;
; <aside> is then "".
!macro PUT_ASIDE name aside
  StrCpy ${aside} ""
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${name}"
    System::Call 'kernel32::GetTickCount() i.R0'
    ${Do}
      StrCpy ${aside} "$INSTDIR\${name}.$R0.old"
      ${IfNot} ${FileExists} "${aside}"
        ${Break}
      ${EndIf}
      IntOp $R0 $R0 + 1
    ${Loop}
    ClearErrors
    Rename "$INSTDIR\${name}" "${aside}"
    ${If} ${Errors}
      StrCpy ${aside} ""
      SetErrors
    ${EndIf}
  ${EndIf}
!macroend

; Puts a file moved aside by PUT_ASIDE back under its name (nothing when <aside> is "").
!macro PUT_BACK name aside
  ${If} ${aside} != ""
    Rename "${aside}" "$INSTDIR\${name}"
  ${EndIf}
!macroend

; Puts orteg.exe.new and WebView2Loader.dll.new in the places of orteg.exe and
; WebView2Loader.dll, both or neither: whatever step fails, the old program and its old loader
; are put back and the installation fails. The program and the loader a running launcher held
; are removed at once unless something still holds them; then the next installation removes
; them.
Function ReplaceFiles
  ; Earlier aside copies, free by now.
  Delete "$INSTDIR\${PROGRAM_FILE}.*.old"
  Delete "$INSTDIR\${LOADER_FILE}.*.old"
  !insertmacro PUT_ASIDE "${PROGRAM_FILE}" $R1
  ${If} ${Errors}
    Push "${TEXT_PROGRAM_HELD}"
    Call Fail
  ${EndIf}
  !insertmacro PUT_ASIDE "${LOADER_FILE}" $R2
  ${If} ${Errors}
    !insertmacro PUT_BACK "${PROGRAM_FILE}" $R1
    Push "${TEXT_LOADER_HELD}"
    Call Fail
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${PROGRAM_FILE}.new" "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    !insertmacro PUT_BACK "${LOADER_FILE}" $R2
    !insertmacro PUT_BACK "${PROGRAM_FILE}" $R1
    Push "${TEXT_PROGRAM_NOT_PLACED}"
    Call Fail
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\${LOADER_FILE}.new" "$INSTDIR\${LOADER_FILE}"
  ${If} ${Errors}
    ; The new program goes back to where it was unpacked (renamed, as something may already
    ; hold it), and with it the old pair comes back.
    Rename "$INSTDIR\${PROGRAM_FILE}" "$INSTDIR\${PROGRAM_FILE}.new"
    !insertmacro PUT_BACK "${PROGRAM_FILE}" $R1
    !insertmacro PUT_BACK "${LOADER_FILE}" $R2
    Push "${TEXT_PROGRAM_NOT_PLACED}"
    Call Fail
  ${EndIf}
  ${If} $R1 != ""
    Delete "$R1"
  ${EndIf}
  ${If} $R2 != ""
    Delete "$R2"
  ${EndIf}
FunctionEnd

Section "-program" SectionProgram
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; Unpacked beside the old program and loader first: nothing of the old version changes until
  ; the new one lies complete on the disk.
  File "/oname=${PROGRAM_FILE}.new" "${PROGRAM}"
  File "/oname=${LOADER_FILE}.new" "${LOADER}"
  Call CloseLauncher
  ${If} $LauncherGone = 0
    Push "${TEXT_LAUNCHER_KEPT}"
    Call Fail
  ${EndIf}
  Call ReplaceFiles
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_FILE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${BRAND_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${BRAND_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the program, its loader and the uninstaller, not whatever else the folder holds.
  ${GetSize} "$INSTDIR" "/M=${PROGRAM_FILE} /S=0K /G=0" $0 $1 $2
  ${GetSize} "$INSTDIR" "/M=${LOADER_FILE} /S=0K /G=0" $1 $2 $3
  IntOp $0 $0 + $1
  ${GetSize} "$INSTDIR" "/M=${UNINSTALLER} /S=0K /G=0" $1 $2 $3
  IntOp $0 $0 + $1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The passive mode starts the launcher again, the new version or, when the installation
; failed, the old one: the player who updated is never left without it.
Function StartAgain
  ${If} $Passive = 1
  ${AndIf} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${PROGRAM_FILE}"'
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  Call StartAgain
FunctionEnd

Function .onInstFailed
  Call StartAgain
FunctionEnd

; --- the uninstaller ------------------------------------------------------------------------

Function un.onInit
  Call un.ReadOptions
FunctionEnd

Section "Uninstall"
  Call un.CloseLauncher
  ${If} $LauncherGone = 0
    MessageBox MB_OK|MB_ICONSTOP "${TEXT_LAUNCHER_KEPT}" /SD IDOK
    Abort
  ${EndIf}
  ; The files by name: what else lies in the folder (and the data folder and game folder
  ; elsewhere) is the player's.
  Delete "$INSTDIR\${PROGRAM_FILE}"
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$INSTDIR\${PROGRAM_FILE}.*.old"
  Delete "$INSTDIR\${LOADER_FILE}"
  Delete "$INSTDIR\${LOADER_FILE}.new"
  Delete "$INSTDIR\${LOADER_FILE}.*.old"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
SectionEnd
