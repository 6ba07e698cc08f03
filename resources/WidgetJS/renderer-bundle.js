// The renderer bundle: the page side of a widget. It runs in the nonce script of the widget document
// before <body> exists, applies the host's validated messages through the global __bwReceive and posts
// the page's own messages, always as strings, to the "bw" message handler captured at start.
import { createPage } from "./renderer/page.js";

const w = window;
const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.bw;
const post = handler ? (text) => handler.postMessage(text) : () => {};
const page = createPage(w, w.document, post);
w.__bwReceive = function (json) {
  page.receive(json);
};
page.start();
