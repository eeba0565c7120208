// A page with the interface's faces and font stacks, as the message list draws a subject.
import "../../../src/styles/fonts.css";
