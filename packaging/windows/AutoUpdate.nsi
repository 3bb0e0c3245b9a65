; The Windows installer of an exam-room workstation: AutoUpdate.exe,
; unzipper.exe and a default AutoUpdateCfg.ini in a folder the administrator
; chooses, which the local Users group may modify (the exam account writes
; its settings, the package cache and the client there).
;
;   makensis -DVERSION=1.0.0 -DARCH=x64|x86 -DBINDIR=<folder with the three files> -DOUTFILE=<setup.exe> AutoUpdate.nsi
;
; Silent, for mass deployment (/D= last, without quotes, spaces allowed):
;   AutoUpdate-1.0.0-setup-x64.exe /S [/PROCTOR=10.0.0.5] [/SOCKETPORT=3398] [/HTTPPORT=80] [/STARTUP] [/D=C:\ExamClient]
; Exit codes: 0 installed, 2 refused (a bad option or folder) or cancelled.

Unicode true
!ifndef VERSION
  !error "VERSION is not set"
!endif
!ifndef BINDIR
  !error "BINDIR is not set"
!endif
!ifndef ARCH
  !define ARCH x64
!endif
!ifndef OUTFILE
  !define OUTFILE "AutoUpdate-${VERSION}-setup-${ARCH}.exe"
!endif
!if "${ARCH}" == "x64"
  Target amd64-unicode
!else
  Target x86-unicode
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include x64.nsh
!include nsDialogs.nsh
${StrLoc}

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AutoUpdate"
!define SHORTCUT "考试机更新程序.lnk"
; Users, by its well-known SID: the group's name differs with the language.
!define USERS_SID "*S-1-5-32-545"

Name "考试机更新程序"
Caption "考试机更新程序 ${VERSION} 安装"
UninstallCaption "考试机更新程序 卸载"
OutFile "${OUTFILE}"
InstallDir "C:\ExamClient"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "考试机更新程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "考试机更新程序安装"
VIAddVersionKey /LANG=2052 "LegalCopyright" " "

Var ProctorIp
Var ProctorPort
Var ProctorHttpPort
Var IpField
Var PortField
Var HttpPortField

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
Page custom ProctorPageShow ProctorPageLeave
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; $R9 = "" when $0 holds only letters, digits, dots and hyphens (an address
; or a host name: it goes into a command line and a settings file as is).
Function CheckAddress
  StrCpy $R9 ""
  StrLen $1 $0
  ${If} $1 > 253
    StrCpy $R9 "监考机地址太长"
    Return
  ${EndIf}
  StrCpy $2 0
  ${DoWhile} $2 < $1
    StrCpy $3 $0 1 $2
    ${StrLoc} $4 "abcdefghijklmnopqrstuvwxyz0123456789.-" $3 ">"
    ${If} $4 == ""
      StrCpy $R9 "监考机地址只能包含字母、数字、点和连字符：$0"
      Return
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
FunctionEnd

; $R9 = "" when $0 is a port number, 1 to 65535.
Function CheckPort
  StrCpy $R9 ""
  StrLen $1 $0
  ${If} $1 < 1
  ${OrIf} $1 > 5
    StrCpy $R9 "端口必须是 1 到 65535 之间的数字：$0"
    Return
  ${EndIf}
  StrCpy $2 0
  ${DoWhile} $2 < $1
    StrCpy $3 $0 1 $2
    ${StrLoc} $4 "0123456789" $3 ">"
    ${If} $4 == ""
      StrCpy $R9 "端口必须是 1 到 65535 之间的数字：$0"
      Return
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $0 < 1
  ${OrIf} $0 > 65535
    StrCpy $R9 "端口必须是 1 到 65535 之间的数字：$0"
  ${EndIf}
FunctionEnd

; $R9 = "" when the proctor's address and ports can be used.
Function CheckProctor
  StrCpy $0 $ProctorIp
  Call CheckAddress
  ${If} $R9 != ""
    Return
  ${EndIf}
  StrCpy $0 $ProctorPort
  Call CheckPort
  ${If} $R9 != ""
    Return
  ${EndIf}
  StrCpy $0 $ProctorHttpPort
  Call CheckPort
FunctionEnd

; $R9 = "" when $INSTDIR may be given to the Users group: never a drive's
; root or Windows' own folders.
Function CheckFolder
  StrCpy $R9 ""
  StrCpy $0 "$INSTDIR"
  StrLen $1 $0
  ${If} $1 <= 3
  ${OrIf} $0 == "$WINDIR"
  ${OrIf} $0 == "$PROGRAMFILES"
  ${OrIf} $0 == "$PROGRAMFILES64"
  ${OrIf} $0 == "$SYSDIR"
    StrCpy $R9 "不能安装到这个文件夹（所有用户都将获得修改权限）：$INSTDIR"
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  Call CheckFolder
  ${If} $R9 != ""
    Abort
  ${EndIf}
FunctionEnd

Function ProctorPageShow
  !insertmacro MUI_HEADER_TEXT "监考机" "考试机从监考机获取新版本。"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 20u "监考机IP地址（可以留空：考试机第一次运行时会询问）："
  Pop $0
  ${NSD_CreateText} 0 22u 60% 12u "$ProctorIp"
  Pop $IpField
  ${NSD_CreateLabel} 0 44u 100% 10u "监考机Socket端口："
  Pop $0
  ${NSD_CreateText} 0 56u 30% 12u "$ProctorPort"
  Pop $PortField
  ${NSD_CreateLabel} 0 78u 100% 10u "监考机http端口："
  Pop $0
  ${NSD_CreateText} 0 90u 30% 12u "$ProctorHttpPort"
  Pop $HttpPortField
  nsDialogs::Show
FunctionEnd

Function ProctorPageLeave
  ${NSD_GetText} $IpField $ProctorIp
  ${NSD_GetText} $PortField $ProctorPort
  ${NSD_GetText} $HttpPortField $ProctorHttpPort
  Call CheckProctor
  ${If} $R9 != ""
    MessageBox MB_ICONEXCLAMATION "$R9"
    Abort
  ${EndIf}
FunctionEnd

Section "考试机更新程序" SecMain
  SectionIn RO
  ; The directory page checks this; a silent /D= is checked here.
  Call CheckFolder
  ${If} $R9 != ""
    MessageBox MB_ICONSTOP "$R9" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${BINDIR}\AutoUpdate.exe"
  File "${BINDIR}\unzipper.exe"
  ; A settings file already there is the room's: a reinstall keeps it.
  ${IfNot} ${FileExists} "$INSTDIR\AutoUpdateCfg.ini"
    File "${BINDIR}\AutoUpdateCfg.ini"
  ${EndIf}
  ${If} $ProctorIp != ""
    WriteINIStr "$INSTDIR\AutoUpdateCfg.ini" "server" "ip" "$ProctorIp"
    WriteINIStr "$INSTDIR\AutoUpdateCfg.ini" "server" "port" "$ProctorPort"
    WriteINIStr "$INSTDIR\AutoUpdateCfg.ini" "server" "httpport" "$ProctorHttpPort"
    ; The address is known: the workstations start without asking for it.
    WriteINIStr "$INSTDIR\AutoUpdateCfg.ini" "server" "show" "1"
    FlushINI "$INSTDIR\AutoUpdateCfg.ini"
  ${EndIf}
  ; Modify, inherited by everything the updater creates in the folder.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR" /grant ${USERS_SID}:(OI)(CI)M /T /C /Q'
  Pop $0
  ${If} $0 != 0
    DetailPrint "无法为 Users 组设置修改权限（icacls 返回 $0）"
    MessageBox MB_ICONEXCLAMATION "无法为 Users 组设置 $INSTDIR 的修改权限，考试账户可能无法更新。" /SD IDOK
  ${EndIf}

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "考试机更新程序"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\AutoUpdate.exe"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "开机时自动启动（所有用户）" SecStartup
  SetShellVarContext all
  ; The shortcut starts in the program folder (the current one of CreateShortcut).
  SetOutPath "$INSTDIR"
  ${If} $ProctorIp != ""
    CreateShortcut "$SMSTARTUP\${SHORTCUT}" "$INSTDIR\AutoUpdate.exe" \
      "http://$ProctorIp:$ProctorHttpPort/upgrade.ini -n $ProctorIp:$ProctorPort" "$INSTDIR\AutoUpdate.exe" 0
  ${Else}
    ; Without an address the settings file or the dialog gives it.
    CreateShortcut "$SMSTARTUP\${SHORTCUT}" "$INSTDIR\AutoUpdate.exe" "" "$INSTDIR\AutoUpdate.exe" 0
  ${EndIf}
SectionEnd

; After the sections: it selects one.
Function .onInit
  !if "${ARCH}" == "x64"
    ${IfNot} ${RunningX64}
      MessageBox MB_ICONSTOP "这是64位Windows的安装程序，请使用 -x86 版本。" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    SetRegView 64
  !endif
  StrCpy $ProctorPort "3398"
  StrCpy $ProctorHttpPort "80"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PROCTOR=" $R1
  ${IfNot} ${Errors}
    StrCpy $ProctorIp $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SOCKETPORT=" $R1
  ${IfNot} ${Errors}
    StrCpy $ProctorPort $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/HTTPPORT=" $R1
  ${IfNot} ${Errors}
    StrCpy $ProctorHttpPort $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/STARTUP" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartup}
  ${EndIf}
  Call CheckProctor
  ${If} $R9 != ""
    MessageBox MB_ICONSTOP "$R9" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function un.onInit
  !if "${ARCH}" == "x64"
    SetRegView 64
  !endif
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMSTARTUP\${SHORTCUT}"
  Delete "$INSTDIR\AutoUpdate.exe"
  Delete "$INSTDIR\unzipper.exe"
  Delete "$INSTDIR\AutoUpdateCfg.ini"
  Delete "$INSTDIR\AutoUpdateKey.ini"
  Delete "$INSTDIR\Uninstall.exe"
  ; The client and the package cache that the updater put there have names
  ; from the proctor's descriptor: the folder goes once it is empty, never
  ; with whatever else it holds.
  RMDir "$INSTDIR"
  ; And the folder above, when the installer made it for this one alone.
  RMDir "$INSTDIR\.."
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "$INSTDIR 中还有考试机程序的文件，文件夹已保留。"
  ${EndIf}
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
