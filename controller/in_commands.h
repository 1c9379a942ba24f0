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
