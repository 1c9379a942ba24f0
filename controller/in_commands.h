#pragma once

// The commands the controller core serves itself.
int IN_iInitCommand(int portType);
int IN_iSetControlMode(int mode);
void COM_vSyncCommand();
void COM_vResyncCommand();
int IN_iResetCommand(int portType);
int IN_iVersionCommand(int reply, int post);
int IN_iVerboseCommand();
int IN_iSetModuleDebugCommand();
int IN_iBacklightCommand();
// The file downloads, network port only: the size in decimal and a backslash, the file's
// bytes, then the reply. "GETBACKUP" first refreshes the backup archive.
void COM_vGetIniCommand(int portType);
void COM_vGetBackupCommand(int portType);

struct CommandRecord;
// "AS1" (motion type 1, absolute) and "RS1" (2, relative): stage, filter wheels and active
// shutters in one command.
int UTL_iSetSystemState(int motionType);
// "REHOME": re-initialises the mechanisms of the mask (0x20 illumination motors, 1 filter
// wheels, 4 shutters, 8 stage, 0x10 the lens stops), re-reading their settings on request.
// A stage that cannot be re-initialised shuts the controller down.
int IN_iRehomeCommand();
// "SYSTEST": drives every motor between its travel ends and cycles the active shutters until
// ESC, the client's abort or a close request; answers the error form.
int IN_iSystemTestCommand();
// "TAVIMOR": passes the command's raw text to the stage motor controller.
void COM_vTavimorCommand(const CommandRecord* record);
