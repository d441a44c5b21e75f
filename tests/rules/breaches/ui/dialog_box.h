#pragma once
// The dialog layer's headers take the attribute as app/'s do.
class DialogBox {
public:
    int Show();
    int GetWidth();  // no error code: named in the script
};
