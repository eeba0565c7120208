import "./base.css";
import "../main/main.css";
import { startMainWindow } from "../main/start";

void startMainWindow();
