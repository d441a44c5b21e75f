#pragma once
// A header of the core, included beside its file.
class CKrDrive;
