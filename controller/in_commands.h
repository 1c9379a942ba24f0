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
