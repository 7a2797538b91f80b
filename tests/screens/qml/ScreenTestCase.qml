import QtQuick
import QtTest

// The screens' test case. waitForRendering() waits for the window's next frame, and a still scene
// never draws one: each such wait ran to its 5-s timeout and passed anyway. waitForFrame() asks for
// a frame first, so it returns once the item is drawn, and fails when no frame comes.
TestCase {
    function waitForFrame(item) {
        item.Window.window.update()
        verify(waitForRendering(item), "no frame was drawn")
    }
}
