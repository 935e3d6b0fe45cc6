; Installer for Korvane Proxy Server, built by scripts/windows-package.sh with Debian's makensis:
;   makensis -DVERSION=<version> -DSOURCE=<unpacked release folder> -DOUTFILE=<setup.exe> installer.nsi
; It installs for the current user (no administrator rights, like the service itself) into
; %LOCALAPPDATA%\Programs\Korvane, adds Start menu entries, and can start the service at logon with the
; Task Scheduler.

; A 64-bit installer for a 64-bit program (it also runs under a 64-bit-only wine).
Target amd64-unicode
!include MUI2.nsh

Name "Korvane Proxy Server"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Korvane"
InstallDirRegKey HKCU "Software\Korvane Proxy Server" "InstallDir"
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane Proxy Server"
!define TASK "Korvane Proxy Server"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Korvane Proxy Server" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${SOURCE}\korvane.exe"
  File "${SOURCE}\README.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${SOURCE}\licenses\*.txt"
  SetOutPath "$INSTDIR"

  CreateDirectory "$SMPROGRAMS\Korvane Proxy Server"
  CreateShortcut "$SMPROGRAMS\Korvane Proxy Server\Korvane Proxy Server.lnk" "$INSTDIR\korvane.exe"
  CreateShortcut "$SMPROGRAMS\Korvane Proxy Server\README.lnk" "$INSTDIR\README.txt"
  WriteINIStr "$SMPROGRAMS\Korvane Proxy Server\Management page.url" "InternetShortcut" "URL" "http://localhost:9876/"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\Korvane Proxy Server" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvane Proxy Server"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Korvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The same task the README describes for a start at logon, in the user's own rights.
Section /o "Start at logon" SecLogon
  nsExec::ExecToLog 'schtasks /Create /TN "${TASK}" /TR "\"$INSTDIR\korvane.exe\"" /SC ONLOGON /RL LIMITED /F'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The service, its README and the licences of the libraries in it."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLogon} "Start the service in its own window whenever you log on (Task Scheduler)."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  nsExec::ExecToLog 'schtasks /Delete /TN "${TASK}" /F'
  Delete "$INSTDIR\korvane.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Korvane Proxy Server\Korvane Proxy Server.lnk"
  Delete "$SMPROGRAMS\Korvane Proxy Server\README.lnk"
  Delete "$SMPROGRAMS\Korvane Proxy Server\Management page.url"
  RMDir "$SMPROGRAMS\Korvane Proxy Server"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Korvane Proxy Server"
SectionEnd
