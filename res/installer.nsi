; OrvanNetPrn's setup program for Windows tills: the DLLs, orvanprn.exe,
; orvan-agent.exe, the headers, import libraries, CMake package and the
; bindings into %ProgramFiles%\OrvanNetPrn, and the agent registered and
; started as the service OrvanAgent.
;
; makensis -DVERSION=1.2.0 -DROOT=<cmake --install prefix> -DOUTFILE=<setup.exe> installer.nsi
; (the build's target `installer` runs it).
;
; setup.exe [/S] [/PRINTERS=front=192.0.2.21;kitchen=192.0.2.22:9100] [/LISTEN=127.0.0.1:8631] [/D=folder]
;   /PRINTERS  the agent's printers, NAME=ADDR[:PORT] separated by ';'
;   /LISTEN    where the agent serves HTTP (default 127.0.0.1:8631)
; Either writes %ProgramData%\OrvanAgent\agent.json; without them an earlier
; agent.json is kept, or one with no printers is written. agent.sample.json
; is always left beside it.
; uninstall.exe [/S] [/REMOVEDB]: stops and removes the service and the
; files; the agent's folder (its database, config and log) stays unless
; /REMOVEDB is given or the question is answered yes.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=...)"
!endif
!ifndef ROOT
  !error "ROOT is not defined (-DROOT=the folder cmake --install made)"
!endif
!ifndef OUTFILE
  !define OUTFILE "OrvanNetPrn-${VERSION}-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvanNetPrn"
!define SERVICE "OrvanAgent"

Name "OrvanNetPrn ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\OrvanNetPrn"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "OrvanNetPrn"
VIAddVersionKey "FileDescription" "OrvanNetPrn setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "OrvanNetPrn"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Printers
Var Listen
Var DataDir

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PRINTERS=" $Printers
  ${If} ${Errors}
    StrCpy $Printers ""
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/LISTEN=" $Listen
  ${If} ${Errors}
    StrCpy $Listen ""
  ${EndIf}
FunctionEnd

; Writes "NAME": "ADDR" for each NAME=ADDR of $Printers (split at ';') to
; the open file $0. The agent checks every name and address when the
; service is installed.
Function WritePrinters
  StrCpy $1 0   ; where in $Printers
  StrCpy $2 ""  ; the entry so far
  StrCpy $3 ""  ; what goes before the next entry
  loop:
    StrCpy $4 $Printers 1 $1
    StrCmp $4 "" entry
    StrCmp $4 ";" entry
    StrCpy $2 "$2$4"
    IntOp $1 $1 + 1
    Goto loop
  entry:
    ${If} $2 != ""
      ${WordFind} "$2" "=" "+1{" $5
      ${WordFind} "$2" "=" "+1}" $6
      FileWrite $0 '$3$\r$\n    "$5": "$6"'
      StrCpy $3 ","
    ${EndIf}
    StrCpy $2 ""
    StrCmp $4 "" done
    IntOp $1 $1 + 1
    Goto loop
  done:
FunctionEnd

Function WriteConfig
  FileOpen $0 "$DataDir\agent.json" w
  FileWrite $0 '{$\r$\n'
  ${If} $Listen != ""
    FileWrite $0 '  "listen": "$Listen",$\r$\n'
  ${EndIf}
  FileWrite $0 '  "printers": {'
  Call WritePrinters
  FileWrite $0 '$\r$\n  }$\r$\n}$\r$\n'
  FileClose $0
FunctionEnd

Section "OrvanNetPrn"
  SetShellVarContext all
  StrCpy $DataDir "$APPDATA\OrvanAgent"

  ; An earlier version's service holds its program open.
  ${If} ${FileExists} "$INSTDIR\bin\orvan-agent.exe"
    DetailPrint "Removing the earlier service ${SERVICE}"
    nsExec::ExecToLog '"$INSTDIR\bin\orvan-agent.exe" uninstall'
    Pop $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  File /r "${ROOT}/*"

  CreateDirectory "$DataDir"
  FileOpen $0 "$DataDir\agent.sample.json" w
  FileWrite $0 '{$\r$\n'
  FileWrite $0 '  "listen": "127.0.0.1:8631",$\r$\n'
  FileWrite $0 '  "printers": {$\r$\n'
  FileWrite $0 '    "front": "192.0.2.21",$\r$\n'
  FileWrite $0 '    "kitchen": "192.0.2.22:9100"$\r$\n'
  FileWrite $0 '  },$\r$\n'
  FileWrite $0 '  "keep_days": 7$\r$\n'
  FileWrite $0 '}$\r$\n'
  FileClose $0
  ${If} $Printers != ""
  ${OrIf} $Listen != ""
    Call WriteConfig
  ${ElseIfNot} ${FileExists} "$DataDir\agent.json"
    Call WriteConfig
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "OrvanNetPrn ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "OrvanNetPrn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\orvan-agent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The agent checks its settings (agent.json among them) before it is
  ; registered; a bad printer entry stops the setup here, saying why.
  DetailPrint "Installing the service ${SERVICE}"
  nsExec::ExecToLog '"$INSTDIR\bin\orvan-agent.exe" install'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The print agent could not be installed as a service (exit $0); see $DataDir\agent.json." /SD IDOK
    SetErrorLevel 3
    Abort
  ${EndIf}
  DetailPrint "Starting the service ${SERVICE}"
  nsExec::ExecToLog '"$SYSDIR\net.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "The service ${SERVICE} did not start (exit $0); see $DataDir\agent.log." /SD IDOK
    SetErrorLevel 4
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  StrCpy $DataDir "$APPDATA\OrvanAgent"

  DetailPrint "Stopping and removing the service ${SERVICE}"
  nsExec::ExecToLog '"$INSTDIR\bin\orvan-agent.exe" uninstall'
  Pop $0

  ; The jobs are the shop's: they stay unless asked for.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDB" $R1
  ${IfNot} ${Errors}
    RMDir /r "$DataDir"
  ${Else}
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION "Remove the print agent's database, settings and log ($DataDir) too?" /SD IDNO IDNO keep
    RMDir /r "$DataDir"
    keep:
  ${EndIf}

  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\include"
  RMDir /r "$INSTDIR\lib"
  RMDir /r "$INSTDIR\share"
  RMDir /r "$INSTDIR\bindings"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; Last, so that the entry's going means the uninstaller is done.
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
