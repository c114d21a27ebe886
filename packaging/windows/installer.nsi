; The launcher's Windows installer and its uninstaller, for one user and without an
; administrator: the program goes to %LOCALAPPDATA%\Programs\<brand name> with the web view's
; loader (WebView2Loader.dll, which the program cannot start without) and uninstall.exe beside it
; (the launcher builds its self-update only where that file lies), a Start menu entry, and the
; entry of Windows' list of programs under HKCU. Nothing is written under HKLM.
;
; Made by makensis at build time (packaging/windows/CMakeLists.txt), which defines:
;   BRAND_NSH  the include brand.py made from the brand file (BRAND_NAME, APP_ID,
;              INSTANCE_MUTEX, WINDOW_CLASS, INSTALLER_MUTEX)
;   PROGRAM    the program to install, installed as orteg.exe
;   LOADER     the WebView2 SDK's WebView2Loader.dll, installed beside it (every installer the
;              build makes carries the SDK's own: the tests' stand-in launchers too, so that their
;              upgrades put the DLL in place as the launcher's do)
;   VERSION    its version, three numbers
;   OUTFILE    the installer to make
;   ICON       the brand's icon file, the installer's and the uninstaller's icon (the installed
;              program carries the same icon as its own first icon, which the list of programs'
;              entry names)
;   PICTURE    the welcome page's picture, 164 × 314 pixels, drawn from the brand's icon by the
;              build's icons tool
; and, only when the build signs (a release, cmake/OrtegSign.cmake):
;   SIGN       the command that signs a program in place (scripts/authenticode)
;
; Modes, from the command line:
;   (none)  interactive: a welcome page, the progress, a finish page that may start the launcher
;   /S      silent: no window, no question, the launcher is not started
;   /P      passive, for the launcher's self-update: only the progress page, no question, Cancel
;           disabled; the window closes itself and the launcher is started again, also when the
;           installation failed (the old version is then still in place)
;   /TEST-WAIT=<ms>  every wait for a running launcher or another installer lasts at most
;                    this long (for tests)
;   /TEST-STAY       the progress page stays when the installation is done, until Next is
;                    pressed, also in the passive mode (for tests that read what it showed)
;   /TEST-END-AT=<n> the installer ends at once, as a killed process or a power cut ends it,
;                    before the nth of its changes to the installed files, the Start menu entry
;                    and the list of programs' entry (exit code 97; for tests)
;   /D=<folder>      the install folder, a whole path, last on the line and unquoted (NSIS's own
;                    option); forward slashes are read as back slashes; a folder that is not a
;                    whole path, or is or lies under a file, or is longer than LONGEST_FOLDER
;                    once resolved, is refused (exit code 2, nothing installed), and so is a
;                    /D= quoted or in small letters. NSIS itself drops such a /D= before
;                    .onInit and would install into the default folder, so the folder is read
;                    from the process's own command line.
;   /UNPACK=<suffix> the installer's own: run by an installer (silent, with its /D=) to unpack
;                    the new program, loader and uninstaller beside the old ones, each named
;                    <file>.<suffix>.new, and nothing else; exit code 0 when all three lie
;                    complete on the disk, 2 (and none left) otherwise. The suffix is sixteen
;                    hexadecimal digits, random, which only the installer that started the copy
;                    knows; the copy refuses (exit code 2, nothing written) without one, or when
;                    no installer holds the turn (below): a copy run by another program writes
;                    nothing another installation would put in place.
;
; One installer or uninstaller of the edition works at a time: each holds the installers' mutex
; from its first change on, and one that finds it held waits (at most a minute), then refuses
; (exit code 2) and changes nothing. Two that unpacked into one folder at once would each put
; the other's program in place under their own version.
;
; Before anything is unpacked the drive must have room for the new files with a margin; the
; unpacking runs in a silent copy of the installer, so that a failure to write (a full drive, a
; file in the way) shows none of NSIS's own boxes and leaves no page waiting for a press: every
; failure goes through Fail, which in the passive mode ends the installer with exit code 2 and
; starts the old version again. The uninstaller is written with the program and the loader, so
; that a drive that fills later (another program writes while the installer waits for the
; launcher) cannot leave the program without it: the launcher offers its own update only where
; uninstall.exe lies beside it, and the list of programs' entry names it.
;
; The passive mode is the launcher's self-update, which only ever brings a version newer than
; the launcher that handed over. One that finds, when its turn comes, a version as new as its own
; or newer in place (the player ran a newer installer meanwhile) changes nothing and starts what
; is there. The versions are the programs' own version resources, compared number by number.
;
; A running launcher (its single-instance mutex exists) is given time to end by itself (it ends
; at once after handing a self-update over), then its windows are asked to close, then its
; process is ended (an interactive installation asks first: a game it runs ends with it). The
; new program, loader and uninstaller are unpacked beside the old ones before any of this, and
; each is put in its place in one step, renamed over the old file, which is kept under another
; name (a link to it, or a copy) until the end: an installer ended at any moment leaves at
; orteg.exe a whole program, the old version or the new one, with a loader beside it, able to
; start (and so to update itself). Only a file something holds so that it cannot be replaced (a
; program mapped from it) is renamed aside first and the new one renamed in after it. The
; program put in place must be of the installer's own version, and the Start menu entry made (or
; one already there that names this program), or the old files go back and the installation
; fails: one that ends with exit code 0 has all of them. The list of programs' entry is written
; last.
;
; A folder that holds an uninstall.exe or a WebView2Loader.dll is installed into only when it is
; this edition's (the list of programs' entry names it, or this edition's uninstaller lies there
; beside orteg.exe): another program's uninstaller and loader would otherwise be replaced. The
; uninstaller removes only the files the installer made, and the list of programs' entry and the
; Start menu entry only when they name its own folder (a later installation elsewhere took them
; over), never the launcher's data folder or game folder, and the install folder only when
; nothing else lies in it.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef BRAND_NSH | PROGRAM | LOADER | VERSION | OUTFILE | ICON | PICTURE
  !error "makensis must be given BRAND_NSH, PROGRAM, LOADER, VERSION, OUTFILE, ICON and PICTURE"
!endif
!include "${BRAND_NSH}"

; The version's three numbers, and the program's own version resource, which must be the same:
; the installer reads the versions of programs by their resources.
!searchparse /noerrors "${VERSION}" "" VERSION_MAJOR "." VERSION_MINOR "." VERSION_PATCH
!getdllversion "${PROGRAM}" PROGRAM_VERSION_
!if "${PROGRAM_VERSION_1}.${PROGRAM_VERSION_2}.${PROGRAM_VERSION_3}" != "${VERSION}"
  !error "${PROGRAM} carries no version resource of ${VERSION} (orteg_windows_version)"
!endif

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

; Everything a player reads, in one place, also what NSIS would otherwise say in its own words:
; the window's title, the buttons, the pages' headers. ($R0 in a text is filled where the text
; is used.) A text that names a button names it by the button's own name below; an "&" marks
; the button's key.
!define BUTTON_BACK "Назад"
!define BUTTON_NEXT "Далее"
!define BUTTON_CANCEL "Отмена"
!define BUTTON_CLOSE "Закрыть"
!define BUTTON_INSTALL "Установить"
!define BUTTON_UNINSTALL "Удалить"
!define BUTTON_DETAILS "Подробнее"
!define BUTTON_FINISH "Готово"
!define TEXT_CAPTION "Установка ${BRAND_NAME}"
!define TEXT_BRANDING "${BRAND_NAME} ${VERSION}"
!define TEXT_UNINSTALL_CAPTION "Удаление ${BRAND_NAME}"
!define TEXT_WELCOME_TITLE "Установка ${BRAND_NAME}"
!define TEXT_WELCOME "${BRAND_NAME} ${VERSION} установится в вашу папку программ: только для вас, без прав администратора.$\r$\n$\r$\nЕсли лаунчер открыт, установщик закроет его сам. Вход, настройки и скачанная игра сохранятся.$\r$\n$\r$\nНажмите «${BUTTON_INSTALL}», чтобы начать."
; The welcome page over a newer version in place ($FoundVersion), which the installation would
; replace with this older one.
!define TEXT_WELCOME_OVER_NEWER "${BRAND_NAME} ${VERSION} установится в вашу папку программ: только для вас, без прав администратора.$\r$\n$\r$\nУже установлена более новая версия, $FoundVersion: она будет заменена этой, более старой.$\r$\n$\r$\nЕсли лаунчер открыт, установщик закроет его сам. Вход, настройки и скачанная игра сохранятся.$\r$\n$\r$\nНажмите «${BUTTON_INSTALL}», чтобы начать."
!define TEXT_INSTALLING_TITLE "Установка ${BRAND_NAME} ${VERSION}"
!define TEXT_INSTALLING "Это займёт несколько секунд."
!define TEXT_INSTALLED_TITLE "Установка завершена"
!define TEXT_INSTALLED "${BRAND_NAME} ${VERSION} на месте."
!define TEXT_NOT_INSTALLED_TITLE "Установка прервана"
!define TEXT_NOT_INSTALLED "Что случилось, сказано ниже."
!define TEXT_DONE "Готово"
!define TEXT_FINISH_TITLE "${BRAND_NAME} установлен"
!define TEXT_FINISH "${BRAND_NAME} ${VERSION} на месте: его можно открыть из меню «Пуск».$\r$\n$\r$\nНажмите «${BUTTON_FINISH}», чтобы закрыть установщик."
!define TEXT_FINISH_RUN "Открыть ${BRAND_NAME}"
!define TEXT_UNINSTALL_CONFIRM_TITLE "Удаление ${BRAND_NAME}"
!define TEXT_UNINSTALL_CONFIRM "Нажмите «${BUTTON_UNINSTALL}», чтобы начать."
!define TEXT_UNINSTALL_TOP "${BRAND_NAME} будет удалён с этого компьютера. Останутся папка данных, папка игры и сохранённый вход."
!define TEXT_UNINSTALL_FOLDER "Папка программы:"
!define TEXT_UNINSTALLING_TITLE "Удаление ${BRAND_NAME}"
!define TEXT_UNINSTALLING "Это займёт несколько секунд."
!define TEXT_UNINSTALLED_TITLE "Удаление завершено"
!define TEXT_UNINSTALLED "${BRAND_NAME} удалён с этого компьютера."
!define TEXT_NOT_UNINSTALLED_TITLE "Удаление прервано"
!define TEXT_NOT_UNINSTALLED "Ничего не удалено."
!define TEXT_CLOSING "Закрываю ${BRAND_NAME}…"
!define TEXT_ENDING "Завершаю ${BRAND_NAME}…"
!define TEXT_END_LAUNCHER "${BRAND_NAME} не закрылся сам. Завершить его? Начатая в нём загрузка прервётся, запущенная игра продолжит работать."
; What stays when an installation fails once the turn is taken ($Kept in the texts below): the
; version in place, or, where none was, nothing.
!define TEXT_OLD_KEPT "прежняя версия осталась"
!define TEXT_NOTHING_KEPT "ничего не установлено"
!define TEXT_LAUNCHER_KEPT "${BRAND_NAME} работает: установка отменена, $Kept."
!define TEXT_UNINSTALL_KEPT "${BRAND_NAME} работает: удаление отменено, ничего не удалено."
!define TEXT_WAIT_TURN "Жду, пока закончит работу другой установщик…"
!define TEXT_NO_TURN "Работает другой установщик: эта установка отменена, ничего не изменилось."
!define TEXT_UNINSTALL_NO_TURN "Работает установщик: удаление отменено, ничего не удалено."
!define TEXT_BAD_FOLDER "${BRAND_NAME} нельзя установить в «$R0»: нужен полный путь к папке, например C:\Игры\${BRAND_NAME}. Установка отменена, ничего не изменилось."
!define TEXT_LONG_FOLDER "${BRAND_NAME} нельзя установить в «$R0»: путь к папке длиннее ${LONGEST_FOLDER} знаков, и Windows не запустит из неё ни лаунчер, ни его удаление. Выберите папку ближе к корню диска, например C:\Игры\${BRAND_NAME}. Установка отменена, ничего не изменилось."
!define TEXT_NO_ROOM "На диске не хватает места: нужно ещё $R0 МБ. Установка отменена, ничего не изменилось."
!define TEXT_UNPACKING "Распаковываю новую версию…"
!define TEXT_NOT_UNPACKED "Новую версию не удалось записать на диск: установка отменена, ничего не изменилось."
!define TEXT_NOT_OUR_FOLDER "В папке «$INSTDIR» лежат ${UNINSTALLER} или ${LOADER_FILE} другой программы: ${BRAND_NAME} туда не установится, иначе они пропадут. Выберите другую папку. Установка отменена, ничего не изменилось."
!define TEXT_PROGRAM_HELD "Файл ${PROGRAM_FILE} занят другой программой: установка отменена, $Kept."
!define TEXT_LOADER_HELD "Файл ${LOADER_FILE} занят другой программой: установка отменена, $Kept."
!define TEXT_PROGRAM_NOT_PLACED "Новую версию не удалось поставить на место: установка отменена, $Kept."

; The command line. NSIS holds a string in NSIS_MAX_STRLEN characters, its end included: the
; installer reads a line of LONGEST_LINE whole, and refuses a longer one. The copy that unpacks
; is started with UNPACK_LINE, whose options (brand.nsh, made by brand.py, which also tells the
; launcher how long a hand-over's line may be) make it longer than the line the launcher hands
; over: an installer refuses a folder whose unpacking line would be cut.
!if ${NSIS_MAX_STRLEN} <> ${MAX_STRLEN}
  !error "brand.nsh was made for a makensis whose strings hold ${MAX_STRLEN} characters"
!endif
!define /math LONGEST_LINE ${NSIS_MAX_STRLEN} - 1
!define UNPACK_LINE '"$EXEPATH" ${UNPACK_OPTIONS}=$Suffix /D=$INSTDIR'
; The suffix is a 64-bit random number written in hexadecimal (Unpack, MayUnpack).
!if ${UNPACK_SUFFIX_DIGITS} <> 16
  !error "brand.nsh counts ${UNPACK_SUFFIX_DIGITS} digits of the unpacking suffix, the script 16"
!endif
; The install folder's length. The system starts a program only by a path up to a bound (brand.py
; counts it with the names of the files placed, and gives the launcher the same folder bound):
; a folder longer than LONGEST_FOLDER is refused, or the installation would end well with a
; program or an uninstaller nobody can start.
!if "${PLACED_FILES}" != "${PROGRAM_FILE} ${LOADER_FILE} ${UNINSTALLER}"
  !error "brand.py counts the files ${PLACED_FILES}, the script places others"
!endif

; How long a running launcher is waited for, in milliseconds: to end by itself after handing an
; update over (it ends at once; a loaded computer may take seconds), or, when no launcher handed
; over (not the passive mode), before its windows are asked to close; to close when asked; to
; end when ended.
!define WAIT_FOR_EXIT 10000
!define WAIT_FOR_EXIT_UNASKED 1000
!define WAIT_FOR_CLOSE 10000
!define WAIT_FOR_END 5000
!define WAIT_STEP 50
; How long another installer or uninstaller is waited for: an installation takes seconds, one
; that asks the player whether to end a launcher may take longer.
!define WAIT_FOR_TURN 60000
; Room kept free beyond the new files, in KiB: the uninstaller, the shortcut and what the
; file system spends on them.
!define ROOM_MARGIN 2048
; WaitForSingleObject's answers.
!define WAIT_OBJECT_0 0
!define WAIT_ABANDONED 0x80
!define WAIT_TIMEOUT 0x102

; --- the installer's identity ---------------------------------------------------------------

Name "${BRAND_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${BRAND_NAME}"
; An upgrade goes where the installed version lies.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${TEXT_BRANDING}"
Caption "${TEXT_CAPTION}"
UninstallCaption "${TEXT_UNINSTALL_CAPTION}"
MiscButtonText "< &${BUTTON_BACK}" "&${BUTTON_NEXT} >" "${BUTTON_CANCEL}" "&${BUTTON_CLOSE}"
InstallButtonText "&${BUTTON_INSTALL}"
UninstallButtonText "&${BUTTON_UNINSTALL}"
DetailsButtonText "&${BUTTON_DETAILS}"
CompletedText "${TEXT_DONE}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${BRAND_NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${BRAND_NAME} ${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${BRAND_NAME}"

Var Passive    ; 1 in the passive mode
Var Unpack     ; 1 in a copy run to unpack alone (/UNPACK)
Var Stay       ; 1 when the progress page stays once done (/TEST-STAY)
Var WaitExit
Var WaitClose
Var WaitEnd
Var WaitTurn
Var LauncherGone
Var TurnTaken
Var Unpacked   ; 1 once this installer unpacked (or began to unpack) the new files
Var Suffix     ; what the unpacked files' names carry: <file>.<Suffix>.new
Var FoundVersion  ; the version CompareVersion read, "x.y.z"
Var Kept       ; what a failure leaves: TEXT_OLD_KEPT or TEXT_NOTHING_KEPT
Var Welcome    ; the welcome page's text
Var EndAt      ; /TEST-END-AT's step, 0 without
Var Step       ; the changes counted so far

; --- pages ----------------------------------------------------------------------------------

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURE}"
!define MUI_WELCOMEPAGE_TITLE "${TEXT_WELCOME_TITLE}"
!define MUI_WELCOMEPAGE_TEXT "$Welcome"
!define MUI_FINISHPAGE_TITLE "${TEXT_FINISH_TITLE}"
!define MUI_FINISHPAGE_TEXT "${TEXT_FINISH}"
!define MUI_FINISHPAGE_BUTTON "&${BUTTON_FINISH}"
!define MUI_FINISHPAGE_RUN_TEXT "&${TEXT_FINISH_RUN}"
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${TEXT_UNINSTALL_TOP}"
!define MUI_UNCONFIRMPAGE_TEXT_LOCATION "${TEXT_UNINSTALL_FOLDER}"

!define MUI_CUSTOMFUNCTION_ABORT RefuseCancelWhenPassive

!define MUI_PAGE_CUSTOMFUNCTION_PRE ChooseWelcome
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowProgress
!define MUI_PAGE_HEADER_TEXT "${TEXT_INSTALLING_TITLE}"
!define MUI_PAGE_HEADER_SUBTEXT "${TEXT_INSTALLING}"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "${TEXT_INSTALLED_TITLE}"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${TEXT_INSTALLED}"
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "${TEXT_NOT_INSTALLED_TITLE}"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${TEXT_NOT_INSTALLED}"
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_FILE}"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "${TEXT_UNINSTALL_CONFIRM_TITLE}"
!define MUI_PAGE_HEADER_SUBTEXT "${TEXT_UNINSTALL_CONFIRM}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.FitFolderLabel
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "${TEXT_UNINSTALLING_TITLE}"
!define MUI_PAGE_HEADER_SUBTEXT "${TEXT_UNINSTALLING}"
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "${TEXT_UNINSTALLED_TITLE}"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${TEXT_UNINSTALLED}"
; (MUI leaves the installer's abort header defined.)
!define /redef MUI_INSTFILESPAGE_ABORTHEADER_TEXT "${TEXT_NOT_UNINSTALLED_TITLE}"
!define /redef MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${TEXT_NOT_UNINSTALLED}"
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; What the player reads of the installation's own checks. ($FoundVersion is filled where the
; text is used.)
LangString TEXT_NEWER_IN_PLACE ${LANG_RUSSIAN} "На месте уже версия $FoundVersion, не старше этой: ничего не изменилось."
LangString TEXT_NOT_OURS ${LANG_RUSSIAN} "Новую версию подменила другая программа: установка отменена, $Kept."
LangString TEXT_NO_SHORTCUT ${LANG_RUSSIAN} "Ярлык в меню «Пуск» не удалось создать: установка отменена, $Kept."

; The progress lists the script's own lines alone: every section starts with the commands' own
; lines off (they name files, in NSIS's words), and a line of the table is put in the list and
; the status line by Say.
!macro SAY text
  SetDetailsPrint both
  DetailPrint "${text}"
  SetDetailsPrint none
!macroend
!define Say "!insertmacro SAY"

; Counts a change about to be made, and ends the installer at once before the one /TEST-END-AT
; names: what it leaves is what a kill or a power cut at that moment would.
!macro STEP
  IntOp $Step $Step + 1
  ${If} $Step = $EndAt
    System::Call 'kernel32::GetCurrentProcess() p.s'
    System::Call 'kernel32::TerminateProcess(p s, i 97)'
  ${EndIf}
!macroend
!define Step "!insertmacro STEP"

; --- what the installer and the uninstaller share -------------------------------------------

; Reads the command line's modes and waits.
!macro READ_OPTIONS un
  Function ${un}ReadOptions
    Push $R0
    Push $R1
    StrCpy $Passive 0
    StrCpy $Unpack 0
    StrCpy $Stay 0
    StrCpy $EndAt 0
    StrCpy $Step 0
    StrCpy $WaitExit ${WAIT_FOR_EXIT}
    StrCpy $WaitClose ${WAIT_FOR_CLOSE}
    StrCpy $WaitEnd ${WAIT_FOR_END}
    StrCpy $WaitTurn ${WAIT_FOR_TURN}
    ${${un}GetParameters} $R0
    ClearErrors
    ${${un}GetOptions} $R0 "/P" $R1
    ${IfNot} ${Errors}
    ${AndIf} $R1 == ""
      StrCpy $Passive 1
    ${Else}
      StrCpy $WaitExit ${WAIT_FOR_EXIT_UNASKED}
    ${EndIf}
    ; "/UNPACK=<suffix>"; any other /UNPACK is the unpacking copy's too, without a suffix, and
    ; is refused.
    ClearErrors
    ${${un}GetOptions} $R0 "/UNPACK" $R1
    ${IfNot} ${Errors}
      StrCpy $Unpack 1
      StrCpy $Passive 0
      StrCpy $Suffix $R1 1
      ${If} $Suffix == "="
        StrCpy $Suffix $R1 "" 1
      ${Else}
        StrCpy $Suffix ""
      ${EndIf}
    ${EndIf}
    ClearErrors
    ${${un}GetOptions} $R0 "/TEST-STAY" $R1
    ${IfNot} ${Errors}
    ${AndIf} $R1 == ""
      StrCpy $Stay 1
    ${EndIf}
    ClearErrors
    ${${un}GetOptions} $R0 "/TEST-END-AT=" $R1
    ${IfNot} ${Errors}
      IntOp $EndAt $R1 + 0
    ${EndIf}
    ClearErrors
    ${${un}GetOptions} $R0 "/TEST-WAIT=" $R1
    ${IfNot} ${Errors}
      IntOp $R1 $R1 + 0
      ${If} $R1 >= 0
        StrCpy $WaitExit $R1
        StrCpy $WaitClose $R1
        StrCpy $WaitEnd $R1
        StrCpy $WaitTurn $R1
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

; Waits, at most $WaitTurn, until no other installer or uninstaller of the edition works, and
; holds the installers' mutex from then on; sets TurnTaken to 1 then, to 0 when another one
; kept it. The mutex is held by the thread that runs the sections and let go when that thread
; or the process ends; one that ended without letting go (ended midway) leaves it abandoned,
; which the next one takes as free (what it left, the unpacked files, the next one replaces).
!macro TAKE_TURN un
  Function ${un}TakeTurn
    Push $R0
    Push $R1
    StrCpy $TurnTaken 0
    System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${INSTALLER_MUTEX}") p.R0'
    ${If} $R0 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p R0, i 0) i.R1'
      ${If} $R1 <> ${WAIT_OBJECT_0}
      ${AndIf} $R1 <> ${WAIT_ABANDONED}
        ${Say} "${TEXT_WAIT_TURN}"
        System::Call 'kernel32::WaitForSingleObject(p R0, i $WaitTurn) i.R1'
      ${EndIf}
      ${If} $R1 = ${WAIT_OBJECT_0}
      ${OrIf} $R1 = ${WAIT_ABANDONED}
        ; The handle stays open: the mutex is held for the rest of the work.
        StrCpy $TurnTaken 1
      ${Else}
        System::Call 'kernel32::CloseHandle(p R0)'
      ${EndIf}
    ${EndIf}
    Pop $R1
    Pop $R0
  FunctionEnd
!macroend
!insertmacro TAKE_TURN ""
!insertmacro TAKE_TURN "un."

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
      ${Say} "${TEXT_CLOSING}"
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
      ; It holds its close back (a download runs, or it hangs): it is ended, after asking an
      ; interactive player, since a download it runs stops with it (a game it started runs on,
      ; outside the launcher's job).
      StrCpy $R3 1
      ${If} $Passive = 0
        MessageBox MB_YESNO|MB_ICONEXCLAMATION "${TEXT_END_LAUNCHER}" /SD IDYES IDYES end_it
        StrCpy $R3 0
        end_it:
      ${EndIf}
      ${If} $R3 = 1
        ${Say} "${TEXT_ENDING}"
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

; The program the Start menu entry (a shortcut file) on the stack names, left on the stack, or ""
; when it names none or cannot be read.
!macro SHORTCUT_TARGET un
  Function ${un}ShortcutTarget
    Exch $R0
    Push $R1
    Push $R2
    Push $R3
    Push $R4
    StrCpy $R3 ""
    ${If} ${FileExists} "$R0"
      ; CLSID_ShellLink as IShellLinkW, loaded through its IPersistFile (STGM_READ).
      System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .R1) i.R4'
      ${If} $R4 = 0
        System::Call '$R1->0(g "{0000010b-0000-0000-C000-000000000046}", *p .R2) i.R4'
        ${If} $R4 = 0
          System::Call '$R2->5(w R0, i 0) i.R4'
          ${If} $R4 = 0
            ; The program's item (IShellLinkW::GetIDList) as a path: the path the entry keeps
            ; as text may have lost what its code page cannot write (Wine keeps Cyrillic names
            ; there as "?"); else that text (IShellLinkW::GetPath).
            System::Call '$R1->4(*p .R4) i.R3'
            ${If} $R3 = 0
            ${AndIf} $R4 P<> 0
              System::Call 'shell32::SHGetPathFromIDListW(p R4, w .R3) i'
              System::Call 'ole32::CoTaskMemFree(p R4)'
            ${Else}
              StrCpy $R3 ""
            ${EndIf}
            ${If} $R3 == ""
              System::Call '$R1->3(w .R3, i ${NSIS_MAX_STRLEN}, p 0, i 0) i.R4'
              ${If} $R4 <> 0
                StrCpy $R3 ""
              ${EndIf}
            ${EndIf}
          ${EndIf}
          System::Call '$R2->2()'
        ${EndIf}
        System::Call '$R1->2()'
      ${EndIf}
    ${EndIf}
    StrCpy $R0 $R3
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
  FunctionEnd
!macroend
!insertmacro SHORTCUT_TARGET ""
!insertmacro SHORTCUT_TARGET "un."

; --- the installer --------------------------------------------------------------------------

Function .onInit
  Call ReadOptions
  ${If} $Unpack = 1
    SetSilent silent
  ${EndIf}
  Call ReadInstallFolder
FunctionEnd

; Reads the folder asked with /D= from the process's own command line (NSIS has cut it from
; $CMDLINE: what follows " /D=" there is the folder) and puts it in $INSTDIR, or refuses it.
; A /D= NSIS did not take (quoted, or in small letters) stays in $CMDLINE: it was asked all the
; same, and is refused rather than dropped. Without a /D= the folder stays NSIS's: the installed
; version's, else the default one.
Function ReadInstallFolder
  Push $R0
  Push $R1
  Push $R2
  ; A line longer than NSIS holds would be cut: what it asked cannot be told.
  System::Call 'kernel32::GetCommandLineW() p.R0'
  System::Call 'kernel32::lstrlenW(p R0) i.R2'
  ${If} $R2 > ${LONGEST_LINE}
    StrCpy $R0 "/D="
    Call RefuseFolder
  ${EndIf}
  System::Call 'kernel32::GetCommandLineW() w.R0'
  StrLen $R1 $CMDLINE
  ${If} $R2 <> $R1
    StrCpy $R2 $R0 4 $R1
    ${If} $R2 S!= " /D="
      StrCpy $R0 "/D="
      Call RefuseFolder
    ${EndIf}
    IntOp $R1 $R1 + 4
    StrCpy $R0 $R0 "" $R1
    Push $R0
    Call UsableFolder
    Pop $R1
    ${If} $R1 == ""
      Call RefuseFolder
    ${EndIf}
    StrCpy $INSTDIR $R1
    Call RefuseLongInstallFolder
    ; The copy that unpacks must read its line whole too.
    ${If} $Unpack = 0
      ; The suffix is made only when the copy is started: its length is counted here.
      StrCpy $R1 '${UNPACK_LINE}'
      StrLen $R1 $R1
      StrLen $R2 $Suffix
      IntOp $R1 $R1 - $R2
      IntOp $R1 $R1 + ${UNPACK_SUFFIX_DIGITS}
      ${If} $R1 > ${LONGEST_LINE}
        Call RefuseFolder
      ${EndIf}
    ${EndIf}
  ${Else}
    ${GetParameters} $R1
    StrLen $R2 $R1
    ${DoWhile} $R2 > 0
      IntOp $R2 $R2 - 1
      ; (== ignores case)
      StrCpy $R0 $R1 3 $R2
      ${If} $R0 == "/D="
        IntOp $R2 $R2 + 3
        StrCpy $R0 $R1 "" $R2
        StrCpy $R2 $R0 1 -1
        ${If} $R2 == '"'
          StrCpy $R0 $R0 -1
        ${EndIf}
        Call RefuseFolder
      ${EndIf}
    ${Loop}
    ; The installed version's folder (an older installer took any length), or the default one.
    Call RefuseLongInstallFolder
  ${EndIf}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Refuses $INSTDIR (RefuseLongFolder) when it is longer than LONGEST_FOLDER: a file placed there
; would lie at a path the system starts no program by.
Function RefuseLongInstallFolder
  StrLen $R2 $INSTDIR
  ${If} $R2 > ${LONGEST_FOLDER}
    StrCpy $R0 $INSTDIR
    Call RefuseLongFolder
  ${EndIf}
FunctionEnd

; Refuses the folder $R0 before anything is done: a word (none in the silent and passive
; modes, which ask nothing), exit code 2. The passive mode starts again the launcher that
; handed over, which ended for the update, as on every other failure: the one in the folder it
; named when one lies there, else the installed one.
Function RefuseFolder
  StrCpy $R3 "${TEXT_BAD_FOLDER}"
  Call RefuseFolderSaying
FunctionEnd

; Refuses the folder $R0, which resolves to a folder longer than LONGEST_FOLDER, as RefuseFolder.
Function RefuseLongFolder
  StrCpy $R3 "${TEXT_LONG_FOLDER}"
  Call RefuseFolderSaying
FunctionEnd

; Refuses the folder $R0 with the words $R3 (RefuseFolder).
Function RefuseFolderSaying
  ${If} $Passive = 0
    MessageBox MB_OK|MB_ICONSTOP "$R3" /SD IDOK
  ${Else}
    ; ($INSTDIR may hold the refused folder: NSIS takes a /D= it can read.)
    Push $R0
    Call FolderKind
    Pop $R1
    StrCpy $R2 ""
    ${If} $R1 = 1
      System::Call 'kernel32::GetFullPathNameW(w R0, i ${NSIS_MAX_STRLEN}, w .R2, p 0) i.R1'
      ${If} $R1 <= 0
      ${OrIf} $R1 >= ${NSIS_MAX_STRLEN}
        StrCpy $R2 ""
      ${EndIf}
    ${EndIf}
    StrCpy $R1 $R2 1 -1
    ${If} $R1 == "\"
      StrCpy $R2 $R2 -1
    ${EndIf}
    ${If} $R2 == ""
    ${OrIfNot} ${FileExists} "$R2\${PROGRAM_FILE}"
      ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${EndIf}
    ${If} $R2 != ""
    ${AndIf} ${FileExists} "$R2\${PROGRAM_FILE}"
      SetOutPath "$R2"
      Exec '"$R2\${PROGRAM_FILE}"'
    ${EndIf}
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

; The folder text on the stack as a whole path with back slashes, "." and ".." resolved and no
; closing back slash, or "" when it cannot be installed into: not a whole path (a drive's root
; and a back slash, or a share's "\\server\share"), a drive's or share's root itself once "."
; and ".." are resolved ("C:\Games\.." is "C:\"), a character no name takes, a drive or share
; that does not exist, or the folder or a folder above it a file.
Function UsableFolder
  Exch $R0   ; the text, then the folder
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  ; Forward slashes as back slashes, and characters no name takes refused.
  StrCpy $R3 ""
  StrLen $R4 $R0
  StrCpy $R1 0
  ${DoWhile} $R1 < $R4
    StrCpy $R2 $R0 1 $R1
    ${If} $R2 == "/"
      StrCpy $R2 "\"
    ${ElseIf} $R2 == ":"
      ${If} $R1 <> 1
        Goto unusable
      ${EndIf}
    ${ElseIf} $R2 == "*"
    ${OrIf} $R2 == "?"
    ${OrIf} $R2 == '"'
    ${OrIf} $R2 == "<"
    ${OrIf} $R2 == ">"
    ${OrIf} $R2 == "|"
      Goto unusable
    ${EndIf}
    StrCpy $R3 "$R3$R2"
    IntOp $R1 $R1 + 1
  ${Loop}
  StrCpy $R0 $R3
  ; A whole path before it is resolved (a relative one would be resolved against this process's
  ; working folder): a drive's root, or a share; "\\?\" and "\\.\" name devices, not shares.
  StrCpy $R2 $R0 2 1
  ${If} $R2 != ":\"
    StrCpy $R2 $R0 2
    StrCpy $R3 $R0 2 2
    ${If} $R2 != "\\"
    ${OrIf} $R3 == "?\"
    ${OrIf} $R3 == ".\"
      Goto unusable
    ${EndIf}
  ${EndIf}
  ; "." and ".." resolved as the system resolves them when it makes the folder (it also drops a
  ; last name's closing dots and spaces): what is checked below is the folder that would be made.
  System::Call 'kernel32::GetFullPathNameW(w R0, i ${NSIS_MAX_STRLEN}, w .R2, p 0) i.R3'
  ${If} $R3 <= 0
  ${OrIf} $R3 >= ${NSIS_MAX_STRLEN}
    Goto unusable
  ${EndIf}
  StrCpy $R0 $R2
  StrLen $R4 $R0
  ; The root: "X:\" or "\\server\share"; $R1 its length.
  StrCpy $R2 $R0 2 1
  ${If} $R2 == ":\"
    StrCpy $R1 3
  ${Else}
    StrCpy $R2 $R0 2
    ${If} $R2 != "\\"
      Goto unusable
    ${EndIf}
    ; The server's name ends at the next back slash, the share's at the one after.
    StrCpy $R1 2
    StrCpy $R3 0   ; back slashes met
    ${DoWhile} $R1 < $R4
      StrCpy $R2 $R0 1 $R1
      ${If} $R2 == "\"
        IntOp $R3 $R3 + 1
        ${If} $R3 = 2
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    StrCpy $R2 $R0 2 2
    StrCpy $R3 $R0 $R1
    ; A share needs both names.
    ${If} $R2 == "?\"
    ${OrIf} $R2 == ".\"
    ${OrIf} $R3 == "\\"
      Goto unusable
    ${EndIf}
    StrCpy $R2 $R0 1 2
    ${If} $R2 == "\"
      Goto unusable
    ${EndIf}
    StrCpy $R2 $R3 1 -1
    ${If} $R2 == "\"
      Goto unusable
    ${EndIf}
  ${EndIf}
  ; No closing back slash, and something under the root.
  ${Do}
    StrCpy $R2 $R0 1 -1
    StrLen $R4 $R0
    ${If} $R2 != "\"
    ${OrIf} $R4 <= $R1
      ${Break}
    ${EndIf}
    StrCpy $R0 $R0 -1
  ${Loop}
  StrCpy $R2 $R0 "" $R1
  ${If} $R2 == ""
  ${OrIf} $R2 == "\"
    Goto unusable
  ${EndIf}
  ; From the folder up: the first that exists must be a folder, and the root must exist, what
  ; it holds or not (an empty root holds no entry for a wildcard to find: FileExists "X:\*.*" is
  ; false there).
  StrCpy $R2 $R0
  ${Do}
    Push $R2
    Call FolderKind
    Pop $R3
    ${If} $R3 = 1
      ${Break}
    ${EndIf}
    StrLen $R4 $R2
    ${If} $R3 = 2
    ${OrIf} $R4 <= $R1
      Goto unusable
    ${EndIf}
    ${GetParent} "$R2" $R2
  ${Loop}
  Goto done
  unusable:
  StrCpy $R0 ""
  done:
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; What the path on the stack names, left on the stack: 1 a folder (a drive's or share's root
; too, given with or without its closing back slash), 2 something else, 0 nothing (or nothing
; that can be asked).
Function FolderKind
  Exch $R0
  Push $R1
  ; A root is asked with its back slash: "X:" alone names the drive's working folder.
  StrCpy $R1 $R0 1 -1
  ${If} $R1 != "\"
    StrCpy $R0 "$R0\"
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w R0) i.R1'
  ${If} $R1 = -1   ; INVALID_FILE_ATTRIBUTES: nothing there, or a file (which a closing back
                   ; slash does not name)
    StrCpy $R0 $R0 -1
    System::Call 'kernel32::GetFileAttributesW(w R0) i.R1'
    ${If} $R1 = -1
      StrCpy $R0 0
    ${Else}
      StrCpy $R0 2
    ${EndIf}
  ${Else}
    IntOp $R1 $R1 & 0x10   ; FILE_ATTRIBUTE_DIRECTORY
    ${If} $R1 <> 0
      StrCpy $R0 1
    ${Else}
      StrCpy $R0 2
    ${EndIf}
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive = 1
    Abort
  ${EndIf}
FunctionEnd

; The welcome page names a newer version in place, which the installation would replace.
Function ChooseWelcome
  ${If} $Passive = 1
    Abort
  ${EndIf}
  StrCpy $Welcome "${TEXT_WELCOME}"
  Push $R0
  Push "$INSTDIR\${PROGRAM_FILE}"
  Call CompareVersion
  Pop $R0
  ${If} $R0 == 1
    StrCpy $Welcome "${TEXT_WELCOME_OVER_NEWER}"
  ${EndIf}
  Pop $R0
FunctionEnd

Function ShowProgress
  ${If} $Passive = 1
    ; Cancel disabled: the launcher that handed over has ended, and only a finished installation
    ; (or the old version, on failure) starts it again.
    GetDlgItem $0 $HWNDPARENT 2
    EnableWindow $0 0
    SetAutoClose true
  ${EndIf}
  ${If} $Stay = 1
    SetAutoClose false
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
  ${Say} "$R0"
  ; What another installer unpacked is left to it.
  ${If} $Unpacked = 1
    Call RemoveUnpacked
  ${EndIf}
  ${If} $Passive = 1
    SetErrorLevel 2
    Call StartAgain
    Quit
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "$R0" /SD IDOK
  Pop $R0
  Abort
FunctionEnd

; A fresh name beside $INSTDIR\<name> for the old file kept aside, left on the stack:
; <name>.<tick>.old, which nothing else holds.
Function AsideName
  Exch $R0
  Push $R1
  Push $R2
  System::Call 'kernel32::GetTickCount() i.R1'
  ${Do}
    StrCpy $R2 "$INSTDIR\$R0.$R1.old"
    ${IfNot} ${FileExists} "$R2"
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  StrCpy $R0 $R2
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Puts the unpacked $INSTDIR\<name>.<Suffix>.new in the place of $INSTDIR\<name> (the name on
; the stack); leaves on the stack the old file's aside name ("" when none lay there) and, on top,
; 0 when the new file is in place, 1 when the old one is held so that it cannot be moved (it
; stays in place), 2 when the new one could not be put in place (the old one stays in place).
; The old file is first linked under the aside name (or copied there, where links cannot be
; made), which keeps it until the end, then the new one is renamed over it: the name always
; names a whole file. A file something holds so that it cannot be replaced (a program mapped
; from it; a running launcher holds its loader loaded) can still be renamed: it goes aside and
; the new one is renamed in after it, the name empty only between the two.
Function PlaceOne
  Exch $R0   ; the name
  Push $R1   ; the aside name
  Push $R2
  Push $R3   ; the answer
  Push $R4   ; the file's path
  Push $R5   ; the new file's path
  ; (The paths go to the system calls in registers: a call's text holds NSIS_MAX_STRLEN
  ; characters, fewer than two paths near the bound.)
  StrCpy $R4 "$INSTDIR\$R0"
  StrCpy $R5 "$INSTDIR\$R0.$Suffix.new"
  StrCpy $R1 ""
  StrCpy $R3 0
  ${IfNot} ${FileExists} "$R4"
    ${Step}
    ClearErrors
    Rename "$R5" "$R4"
    ${If} ${Errors}
      StrCpy $R3 2
    ${EndIf}
    Goto placed
  ${EndIf}
  Push $R0
  Call AsideName
  Pop $R1
  ${Step}
  System::Call 'kernel32::CreateHardLinkW(w R1, w R4, p 0) i.R2'
  ${If} $R2 = 0
    ${Step}
    ; (Fails where the aside name exists.)
    System::Call 'kernel32::CopyFileW(w R4, w R1, i 1) i.R2'
  ${EndIf}
  ${If} $R2 <> 0
    ${Step}
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    System::Call 'kernel32::MoveFileExW(w R5, w R4, i 9) i.R2'
    ${If} $R2 <> 0
      Goto placed
    ${EndIf}
    ; Held: the link or copy goes (a link to a file held so is removed with the file's name
    ; only; the next installation removes what stays), and the file is moved aside instead.
    ${Step}
    Delete "$R1"
    Push $R0
    Call AsideName
    Pop $R1
  ${EndIf}
  ${Step}
  ClearErrors
  Rename "$R4" "$R1"
  ${If} ${Errors}
    StrCpy $R1 ""
    StrCpy $R3 1
    Goto placed
  ${EndIf}
  ${Step}
  ClearErrors
  Rename "$R5" "$R4"
  ${If} ${Errors}
    ${Step}
    Rename "$R1" "$R4"
    StrCpy $R1 ""
    StrCpy $R3 2
  ${EndIf}
  placed:
  StrCpy $R0 $R1
  StrCpy $R2 $R3
  Pop $R5
  Pop $R4
  Pop $R3
  Exch $R2
  Exch
  Pop $R1
  Exch
  Exch $R0
  Exch
FunctionEnd

; Puts back the old file of $INSTDIR\<name> (the name under the aside name, on the stack) that
; PlaceOne kept under its aside name, over the new one, in one step (or, the new one held, by two
; renames); when none lay there (the aside name ""), the new one placed goes back to its
; unpacked name.
Function PutBack
  Exch $R0   ; the aside name
  Exch
  Exch $R1   ; the name
  Push $R2
  Push $R3
  StrCpy $R2 "$INSTDIR\$R1"
  StrCpy $R3 "$INSTDIR\$R1.$Suffix.new"
  ${If} $R0 != ""
    ${Step}
    System::Call 'kernel32::MoveFileExW(w R0, w R2, i 9) i.R1'
    ${If} $R1 = 0
      Rename "$R2" "$R3"
      Rename "$R0" "$R2"
    ${EndIf}
  ${ElseIf} ${FileExists} "$R2"
    ${Step}
    Rename "$R2" "$R3"
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

!macro PUT_BACK name aside
  Push "${name}"
  Push ${aside}
  Call PutBack
!macroend

; Places $INSTDIR\<name> by PlaceOne, its aside name in <aside>; adds 1 to $R4, the files placed,
; or fails the installation (the files placed before it put back) with <held> when the old file
; is held, TEXT_PROGRAM_NOT_PLACED otherwise.
!macro PLACE name aside held
  Push "${name}"
  Call PlaceOne
  Pop $R0
  Pop ${aside}
  ${If} $R0 <> 0
    ${If} $R0 = 1
      StrCpy $R5 "${held}"
    ${Else}
      StrCpy $R5 "${TEXT_PROGRAM_NOT_PLACED}"
    ${EndIf}
    Goto put_back
  ${EndIf}
  IntOp $R4 $R4 + 1
!macroend

; Puts the unpacked uninstaller, loader and program in the places of uninstall.exe,
; WebView2Loader.dll and orteg.exe, and makes the Start menu entry, all or nothing: whatever
; step fails, the old files are put back and the installation fails. The uninstaller first, so
; that whichever program lies there has one; the loader before the program, so that a program
; never stands beside a loader older than its own. The program put in place must be of this
; installer's version (what was unpacked could have been written over while the installer
; waited). The old files kept aside are removed at the end unless something still holds them;
; then the next installation removes them.
Function ReplaceFiles
  ; Earlier aside copies, free by now.
  Delete "$INSTDIR\${PROGRAM_FILE}.*.old"
  Delete "$INSTDIR\${LOADER_FILE}.*.old"
  Delete "$INSTDIR\${UNINSTALLER}.*.old"
  StrCpy $R1 ""
  StrCpy $R2 ""
  StrCpy $R3 ""
  StrCpy $R4 0
  !insertmacro PLACE "${UNINSTALLER}" $R3 "${TEXT_PROGRAM_NOT_PLACED}"
  !insertmacro PLACE "${LOADER_FILE}" $R2 "${TEXT_LOADER_HELD}"
  !insertmacro PLACE "${PROGRAM_FILE}" $R1 "${TEXT_PROGRAM_HELD}"
  Push "$INSTDIR\${PROGRAM_FILE}"
  Call CompareVersion
  Pop $R0
  ${If} $R0 != 0
    StrCpy $R5 "$(TEXT_NOT_OURS)"
    Goto put_back
  ${EndIf}
  ; With no Start menu folder the entry's path would name the current drive's root.
  StrCpy $R5 "$(TEXT_NO_SHORTCUT)"
  ${If} $SMPROGRAMS == ""
    Goto put_back
  ${EndIf}
  ${Step}
  ClearErrors
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    ; One already there that names this program serves: its folder may be one the player cannot
    ; write, or another program may hold it open.
    Push "${SHORTCUT}"
    Call ShortcutTarget
    Pop $R0
    ${If} $R0 != "$INSTDIR\${PROGRAM_FILE}"
      Goto put_back
    ${EndIf}
  ${EndIf}
  ${If} $R1 != ""
    ${Step}
    Delete "$R1"
  ${EndIf}
  ${If} $R2 != ""
    ${Step}
    Delete "$R2"
  ${EndIf}
  ${If} $R3 != ""
    ${Step}
    Delete "$R3"
  ${EndIf}
  Return
  put_back:
  ${If} $R4 >= 3
    !insertmacro PUT_BACK "${PROGRAM_FILE}" $R1
  ${EndIf}
  ${If} $R4 >= 2
    !insertmacro PUT_BACK "${LOADER_FILE}" $R2
  ${EndIf}
  ${If} $R4 >= 1
    !insertmacro PUT_BACK "${UNINSTALLER}" $R3
  ${EndIf}
  Push $R5
  Call Fail
FunctionEnd

; Compares the version of the program file on the stack (its version resource) with this
; installer's: leaves -1 when it is older, 0 when it is the same, 1 when it is newer, and "" when
; the file or its version cannot be read; $FoundVersion then holds it, "x.y.z".
Function CompareVersion
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $FoundVersion ""
  ClearErrors
  GetDLLVersion "$R0" $R1 $R2
  ${If} ${Errors}
    StrCpy $R0 ""
  ${Else}
    IntOp $R3 $R1 >> 16
    IntOp $R3 $R3 & 0xFFFF
    IntOp $R1 $R1 & 0xFFFF
    IntOp $R2 $R2 >> 16
    IntOp $R2 $R2 & 0xFFFF
    StrCpy $FoundVersion "$R3.$R1.$R2"
    ; The first number that differs decides.
    StrCpy $R0 0
    IntCmp $R3 ${VERSION_MAJOR} 0 older newer
    IntCmp $R1 ${VERSION_MINOR} 0 older newer
    IntCmp $R2 ${VERSION_PATCH} compared older newer
    older:
    StrCpy $R0 -1
    Goto compared
    newer:
    StrCpy $R0 1
    compared:
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; The passive mode, when its turn comes: a version as new as this one or newer in place (the
; player ran a newer installer meanwhile) is left as it is and started.
Function KeepNewerInPlace
  Push $R0
  Push "$INSTDIR\${PROGRAM_FILE}"
  Call CompareVersion
  Pop $R0
  ${If} $R0 == 0
  ${OrIf} $R0 == 1
    DetailPrint "$(TEXT_NEWER_IN_PLACE)"
    SetErrorLevel 0
    Call StartAgain
    Quit
  ${EndIf}
  Pop $R0
FunctionEnd

; What installers ended midway unpacked here, under their names or the fixed ones of older
; installers: no other installer works now.
Function RemoveLeftovers
  Delete "$INSTDIR\${PROGRAM_FILE}.*.new"
  Delete "$INSTDIR\${LOADER_FILE}.*.new"
  Delete "$INSTDIR\${UNINSTALLER}.*.new"
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$INSTDIR\${LOADER_FILE}.new"
FunctionEnd

Function RemoveUnpacked
  ${If} $Suffix != ""
    Delete "$INSTDIR\${PROGRAM_FILE}.$Suffix.new"
    Delete "$INSTDIR\${LOADER_FILE}.$Suffix.new"
    Delete "$INSTDIR\${UNINSTALLER}.$Suffix.new"
  ${EndIf}
FunctionEnd

; Adds the size of $INSTDIR\<name> in KiB, rounded down, to $0 (nothing when it is missing).
!macro ADD_KIB name
  ClearErrors
  FileOpen $1 "$INSTDIR\${name}" r
  ${IfNot} ${Errors}
    FileSeek $1 0 END $2
    FileClose $1
    IntOp $2 $2 / 1024
    IntOp $0 $0 + $2
  ${EndIf}
!macroend

Section "-program" SectionProgram
  SetDetailsPrint none
  ${If} $Unpack = 1
    ; The copy that unpacks, silent: the new program, loader and uninstaller beside the old
    ; ones, all complete, or none and exit code 2; only for the installer that started it.
    ; A file that cannot be opened ("try") sets the error flag rather than asking; one that fails
    ; while written ends this copy through .onInstFailed. Nothing else is done here.
    Call MayUnpack
    Pop $R0
    ${If} $R0 = 0
      SetErrorLevel 2
      Quit
    ${EndIf}
    SetOutPath "$INSTDIR"
    SetOverwrite try
    ClearErrors
    File "/oname=${PROGRAM_FILE}.$Suffix.new" "${PROGRAM}"
    File "/oname=${LOADER_FILE}.$Suffix.new" "${LOADER}"
    ${IfNot} ${Errors}
      WriteUninstaller "$INSTDIR\${UNINSTALLER}.$Suffix.new"
    ${EndIf}
    ${If} ${Errors}
      Call RemoveUnpacked
      SetErrorLevel 2
    ${Else}
      SetErrorLevel 0
    ${EndIf}
    Quit
  ${EndIf}
  Call TakeTurn
  ${If} $TurnTaken = 0
    Push "${TEXT_NO_TURN}"
    Call Fail
  ${EndIf}
  Call RefuseAnotherProgramsFolder
  ${If} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    StrCpy $Kept "${TEXT_OLD_KEPT}"
  ${Else}
    StrCpy $Kept "${TEXT_NOTHING_KEPT}"
  ${EndIf}
  ${If} $Passive = 1
    Call KeepNewerInPlace
  ${EndIf}
  Call RemoveLeftovers
  ; Unpacked beside the old files first: nothing of the old version changes until the new one
  ; lies complete on the disk.
  Call CheckRoom
  Call Unpack
  ; The folder the unpacking made: the shortcut's working folder.
  SetOutPath "$INSTDIR"
  Call CloseLauncher
  ${If} $LauncherGone = 0
    Push "${TEXT_LAUNCHER_KEPT}"
    Call Fail
  ${EndIf}
  Call ReplaceFiles

  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${BRAND_NAME}"
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${BRAND_NAME}"
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  ${Step}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  ${Step}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  ${Step}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: the program, its loader and the uninstaller, not whatever else the folder holds.
  StrCpy $0 0
  !insertmacro ADD_KIB "${PROGRAM_FILE}"
  !insertmacro ADD_KIB "${LOADER_FILE}"
  !insertmacro ADD_KIB "${UNINSTALLER}"
  ${Step}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; The status line's last word: the table's "done".
  SetDetailsPrint both
SectionEnd

; The product name in the version resource of the program file on the stack, left on the stack
; ("" when it has none).
Function ProductNameOf
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R5 ""
  System::Call 'version::GetFileVersionInfoSizeW(w R0, p 0) i.R1'
  ${If} $R1 > 0
    System::Alloc $R1
    Pop $R2
    System::Call 'version::GetFileVersionInfoW(w R0, i 0, i R1, p R2) i.R3'
    ${If} $R3 <> 0
      ; The first language and code page the resource names its strings by.
      System::Call 'version::VerQueryValueW(p R2, w "\VarFileInfo\Translation", *p .R3, *i .R4) i.R1'
      ${If} $R1 <> 0
      ${AndIf} $R4 >= 4
        System::Call '*$R3(&i2 .R1, &i2 .R4)'
        IntFmt $R1 "%04x" $R1
        IntFmt $R4 "%04x" $R4
        System::Call 'version::VerQueryValueW(p R2, w "\StringFileInfo\$R1$R4\ProductName", *p .R3, *i .R4) i.R1'
        ${If} $R1 <> 0
        ${AndIf} $R4 > 0
          System::Call 'kernel32::lstrcpynW(w .R5, p R3, i ${NSIS_MAX_STRLEN}) p'
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Free $R2
  ${EndIf}
  StrCpy $R0 $R5
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Fails the installation, nothing changed, when $INSTDIR holds an uninstaller or a WebView2
; loader that is not this edition's: the installation would put them aside and delete them, and
; its uninstaller would later delete its own copies, and another program would lose its
; uninstaller or its loader. The folder is this edition's when the list of programs' entry names
; it, or when an uninstaller of this edition (its version resource names the brand, as the
; installer's own does) lies there beside orteg.exe.
Function RefuseAnotherProgramsFolder
  Push $R0
  ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
  ${OrIf} ${FileExists} "$INSTDIR\${LOADER_FILE}"
    ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R0 != $INSTDIR
      Push "$INSTDIR\${UNINSTALLER}"
      Call ProductNameOf
      Pop $R0
      ${If} $R0 != "${BRAND_NAME}"
      ${OrIfNot} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
        Push "${TEXT_NOT_OUR_FOLDER}"
        Call Fail
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $R0
FunctionEnd

; Fails the installation unless the drive of $INSTDIR has room for what the section unpacks
; (its size counts the files) and a margin. A drive whose room cannot be told is not held
; against the installation: the unpacking then says whether the files fit.
Function CheckRoom
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  SectionGetSize ${SectionProgram} $R0
  IntOp $R0 $R0 + ${ROOM_MARGIN}
  ; The folder, or the nearest one above it that exists (the root, empty or not), names the
  ; drive.
  StrCpy $R1 $INSTDIR
  ${Do}
    ${If} $R1 == ""
      ${Break}
    ${EndIf}
    Push $R1
    Call FolderKind
    Pop $R2
    ${If} $R2 = 1
      ${Break}
    ${EndIf}
    ${GetParent} "$R1" $R1
  ${Loop}
  ${If} $R1 != ""
    StrCpy $R1 "$R1\"
    System::Call 'kernel32::GetDiskFreeSpaceExW(w R1, *l .R2, p 0, p 0) i.R3'
    ${If} $R3 <> 0
      System::Int64Op $R2 / 1024
      Pop $R2
      System::Int64Op $R2 < $R0
      Pop $R3
      ${If} $R3 = 1
        ; What is missing, in MiB rounded up.
        IntOp $R0 $R0 - $R2
        IntOp $R0 $R0 + 1023
        IntOp $R0 $R0 / 1024
        Push "${TEXT_NO_ROOM}"
        Call Fail
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Unpacks the new program, loader and uninstaller in a silent copy of this installer
; (/UNPACK=<suffix>, with the same folder): NSIS's own failure to write a file shows a box and
; leaves the page waiting for a press, also in the passive mode, while a silent copy just ends,
; and its exit code is taken through Fail here. The suffix is fresh and random: the files are
; this installation's alone.
Function Unpack
  Push $R0
  Push $R1
  ${Say} "${TEXT_UNPACKING}"
  ; BCRYPT_USE_SYSTEM_PREFERRED_RNG
  System::Call 'bcrypt::BCryptGenRandom(p 0, *l .R0, i 8, i 2) i.R1'
  ${If} $R1 <> 0
    Push "${TEXT_NOT_UNPACKED}"
    Call Fail
  ${EndIf}
  Int64Fmt $Suffix "%016I64x" $R0
  StrCpy $Unpacked 1
  SetDetailsPrint none
  ClearErrors
  ExecWait '${UNPACK_LINE}' $R0
  SetDetailsPrint lastused
  ${If} ${Errors}
  ${OrIf} $R0 <> 0
    Push "${TEXT_NOT_UNPACKED}"
    Call Fail
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd

; Leaves 1 on the stack when this copy may unpack, 0 when it must refuse: its suffix must be
; sixteen small hexadecimal digits, and an installer must hold the turn (the one that started
; it waits for it meanwhile, holding it). A copy nobody waits for writes nothing.
Function MayUnpack
  Push $R0
  Push $R1
  Push $R2
  StrCpy $R2 0
  StrLen $R0 $Suffix
  ; (Given in a register: the text is a stranger's, which the call's own syntax must not read.)
  StrCpy $R1 $Suffix
  System::Call 'shlwapi::StrSpnW(w R1, w "0123456789abcdef") i.R1'
  ${If} $R0 = 16
  ${AndIf} $R1 = 16
    ; SYNCHRONIZE | MUTEX_MODIFY_STATE
    System::Call 'kernel32::OpenMutexW(i 0x00100001, i 0, w "${INSTALLER_MUTEX}") p.R0'
    ${If} $R0 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p R0, i 0) i.R1'
      ${If} $R1 = ${WAIT_OBJECT_0}
      ${OrIf} $R1 = ${WAIT_ABANDONED}
        ; Free: no installer waits for this copy.
        System::Call 'kernel32::ReleaseMutex(p R0)'
      ${ElseIf} $R1 = ${WAIT_TIMEOUT}
        StrCpy $R2 1
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p R0)'
    ${EndIf}
  ${EndIf}
  Pop $R1
  Pop $R0
  Exch $R2
FunctionEnd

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
  ${If} $Unpack = 1
    ; The unpacking copy, whose file failed while written.
    Call RemoveUnpacked
  ${EndIf}
  Call StartAgain
FunctionEnd

; --- the uninstaller ------------------------------------------------------------------------

Function un.onInit
  Call un.ReadOptions
FunctionEnd

; The confirmation page's folder label ("Uninstalling from:" in NSIS's layout, a narrow box left
; of the folder) takes the page's width on a line of its own, the folder below it: the table's
; words do not fit NSIS's box.
Function un.FitFolderLabel
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1029
  GetDlgItem $2 $0 1000
  ${If} $1 P<> 0
  ${AndIf} $2 P<> 0
    System::Call '*(i, i, i, i) p.r3'
    ; The page's width, and where each box lies on it.
    System::Call 'user32::GetClientRect(p r0, p r3)'
    System::Call '*$3(i, i, i .r4, i)'
    System::Call 'user32::GetWindowRect(p r1, p r3)'
    System::Call 'user32::MapWindowPoints(p 0, p r0, p r3, i 2)'
    System::Call '*$3(i .r5, i .r6, i, i)'
    System::Call 'user32::GetWindowRect(p r2, p r3)'
    System::Call 'user32::MapWindowPoints(p 0, p r0, p r3, i 2)'
    System::Call '*$3(i, i .r8, i, i .r9)'
    System::Free $3
    ; The label: from its left edge across the page, as tall as the folder's box (NSIS's is a
    ; line's height without the font's leading, which cuts what goes below the line); the folder
    ; below it, as wide.
    IntOp $4 $4 - $5
    IntOp $9 $9 - $8
    System::Call 'user32::SetWindowPos(p r1, p 0, i r5, i r6, i r4, i r9, i 0x14)'
    IntOp $8 $6 + $9
    System::Call 'user32::SetWindowPos(p r2, p 0, i r5, i r8, i r4, i r9, i 0x14)'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetDetailsPrint none
  Call un.TakeTurn
  ${If} $TurnTaken = 0
    ${Say} "${TEXT_UNINSTALL_NO_TURN}"
    MessageBox MB_OK|MB_ICONSTOP "${TEXT_UNINSTALL_NO_TURN}" /SD IDOK
    Abort
  ${EndIf}
  Call un.CloseLauncher
  ${If} $LauncherGone = 0
    ${Say} "${TEXT_UNINSTALL_KEPT}"
    MessageBox MB_OK|MB_ICONSTOP "${TEXT_UNINSTALL_KEPT}" /SD IDOK
    Abort
  ${EndIf}
  ; The files by name: what else lies in the folder (and the data folder and game folder
  ; elsewhere) is the player's.
  Delete "$INSTDIR\${PROGRAM_FILE}"
  Delete "$INSTDIR\${PROGRAM_FILE}.new"
  Delete "$INSTDIR\${PROGRAM_FILE}.*.new"
  Delete "$INSTDIR\${PROGRAM_FILE}.*.old"
  Delete "$INSTDIR\${LOADER_FILE}"
  Delete "$INSTDIR\${LOADER_FILE}.new"
  Delete "$INSTDIR\${LOADER_FILE}.*.new"
  Delete "$INSTDIR\${LOADER_FILE}.*.old"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${UNINSTALLER}.*.new"
  Delete "$INSTDIR\${UNINSTALLER}.*.old"
  ; The Start menu entry and the list of programs' entry only when they name this folder: an
  ; installation into another folder since took them over. (Without a Start menu folder the
  ; entry's path would name the current drive's root.)
  ${If} $SMPROGRAMS != ""
    Push "${SHORTCUT}"
    Call un.ShortcutTarget
    Pop $R0
    ${If} $R0 == "$INSTDIR\${PROGRAM_FILE}"
      Delete "${SHORTCUT}"
    ${EndIf}
  ${EndIf}
  RMDir "$INSTDIR"
  ; The entry last: once it is gone the uninstallation is done (the uninstaller runs on from a
  ; copy of itself, so its end says nothing to whoever started it).
  ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == $INSTDIR
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  SetDetailsPrint both
SectionEnd
