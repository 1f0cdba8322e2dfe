import js from "@eslint/js";
import tseslint from "typescript-eslint";

const WIRE = "Only src/shell.ts talks to the shell; use its functions.";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", ".test-build/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.ts"],
    rules: {
      "no-restricted-properties": [
        "error",
        { property: "innerHTML", message: "Build DOM with textContent and elements." },
        { property: "outerHTML", message: "Build DOM with textContent and elements." },
        { property: "insertAdjacentHTML", message: "Build DOM with textContent and elements." },
        { property: "messageHandlers", message: WIRE },
        { property: "__qarnChannels", message: WIRE },
        { property: "__qarnChannelDispatch", message: WIRE },
        { property: "__qarnEventDispatch", message: WIRE },
      ],
      "no-restricted-syntax": [
        "error",
        { selector: "Identifier[name='innerHTML']", message: "Build DOM with textContent and elements." },
        { selector: "Literal[value=/^shell:/]", message: WIRE },
        { selector: "Literal[value=/__qarn_channel__/]", message: WIRE },
        { selector: "Identifier[name=/^__qarn(Channels|ChannelDispatch|EventDispatch)$/]", message: WIRE },
        { selector: "CallExpression[callee.property.name='write'][callee.object.name='document']", message: "No document.write." },
      ],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    // The bridge is the one place that uses the wire.
    files: ["src/shell.ts"],
    rules: { "no-restricted-properties": "off", "no-restricted-syntax": "off" },
  },
  {
    files: ["tests/**/*.ts"],
    rules: {
      "no-restricted-properties": ["error", { property: "innerHTML", message: "No markup." }],
      "no-restricted-syntax": "off",
    },
  },
  {
    files: ["**/*.mjs"],
    languageOptions: { globals: { console: "readonly", process: "readonly", URL: "readonly" } },
  },
);
