import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { adoptTokenFromLocation } from "./api/bridge";
import { installErrorReporting } from "./api/errorReports";
import { App } from "./App";
import "./styles/app.css";
import "./styles/agent.css";
import "./styles/settings.css";

adoptTokenFromLocation(window.location, window.history);
installErrorReporting(window);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
